// The browser engine plugin: the only code that links the web engine.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEngineView>
#include <functional>
#include <utility>

#include "qt/WebViewPlugin.h"

namespace zel::qt {

// The interface itself is no QObject, so Q_INTERFACES is what lets a qobject_cast from the
// plugin's root object find it.
class WebEnginePlugin final : public QObject, public WebViewPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZelWebViewPlugin_iid)
    Q_INTERFACES(zel::qt::WebViewPlugin)

public:
    QWidget* createView(QWidget* parent) override { return new QWebEngineView(parent); }
    void load(QWidget* view, const QUrl& url) override {
        // The interface passes plain QWidget pointers, so the cast recovers the engine type; null
        // or another kind of widget makes the call do nothing.
        if (auto* web = qobject_cast<QWebEngineView*>(view)) {
            web->load(url);
        }
    }
    void onLoadFinished(QWidget* view, std::function<void(bool)> finished) override {
        if (auto* web = qobject_cast<QWebEngineView*>(view)) {
            // The view is also the context object, so the callback goes away with it. A second
            // call adds a callback and keeps the first.
            QObject::connect(web, &QWebEngineView::loadFinished, web,
                             [finished = std::move(finished)](bool ok) { finished(ok); });
        }
    }
    void showHtml(QWidget* view, const QString& html, const QUrl& base) override {
        if (auto* web = qobject_cast<QWebEngineView*>(view)) {
            // This is a load too, so callbacks set with onLoadFinished run again for it.
            web->setHtml(html, base);
        }
    }
};

}  // namespace zel::qt

#include "WebEnginePlugin.moc"
