#pragma once
// The browser engine behind the help screen's web view lives in a plugin of its own: linking it
// into the application would load it (and cost about 50 ms and 28 MB) in every process, also
// in those that never show the help tab. The application loads the plugin on the first page
// request.
#include <QtPlugin>
#include <functional>

class QString;
class QUrl;
class QWidget;

namespace zel::qt {

class WebViewPlugin {
public:
    virtual ~WebViewPlugin() = default;
    // A new engine view, child of `parent`. It follows http(s) links only; `refused` hears each
    // link of another scheme it did not follow.
    virtual QWidget* createView(QWidget* parent, std::function<void(const QUrl&)> refused) = 0;
    // Starts loading `url` (a plain GET) in a view made by createView; returns at once.
    virtual void load(QWidget* view, const QUrl& url) = 0;
    // Calls `finished` with the outcome (true: the page is shown) of every load of `view`.
    virtual void onLoadFinished(QWidget* view, std::function<void(bool)> finished) = 0;
    // Shows `html` in `view`; its relative links resolve against `base`.
    virtual void showHtml(QWidget* view, const QString& html, const QUrl& base) = 0;
};

// The loaded plugin, or nullptr (with one log line) when it cannot be found or loaded. Loaded
// once per process.
WebViewPlugin* webViewPlugin();

}  // namespace zel::qt

#define ZelWebViewPlugin_iid "org.zeltoken.WebViewPlugin/3"
Q_DECLARE_INTERFACE(zel::qt::WebViewPlugin, ZelWebViewPlugin_iid)
