// The browser engine plugin: the only code that links the web engine.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <utility>

#include "qt/WebViewPlugin.h"

namespace zel::qt {

// A page that follows http(s) links (and its own local copy's qrc: and data: ones) only: a link
// with another scheme in the service's page would have the engine hand it to the desktop's
// handler for that scheme (xdg-open), so the network would choose a program to run.
class HelpPage final : public QWebEnginePage {
public:
    HelpPage(QObject* parent, std::function<void(const QUrl&)> refused)
        : QWebEnginePage(parent), refused_(std::move(refused)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
            scheme == QLatin1String("qrc") || scheme == QLatin1String("data") ||
            scheme == QLatin1String("about")) {
            return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
        }
        if (refused_) {
            refused_(url);
        }
        return false;
    }

private:
    std::function<void(const QUrl&)> refused_;
};

class WebEnginePlugin final : public QObject, public WebViewPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZelWebViewPlugin_iid)
    Q_INTERFACES(zel::qt::WebViewPlugin)

public:
    QWidget* createView(QWidget* parent, std::function<void(const QUrl&)> refused) override {
        auto* view = new QWebEngineView(parent);
        view->setPage(new HelpPage(view, std::move(refused)));
        return view;
    }
    void load(QWidget* view, const QUrl& url) override {
        if (auto* web = qobject_cast<QWebEngineView*>(view)) {
            web->load(url);
        }
    }
    void onLoadFinished(QWidget* view, std::function<void(bool)> finished) override {
        if (auto* web = qobject_cast<QWebEngineView*>(view)) {
            QObject::connect(web, &QWebEngineView::loadFinished, web,
                             [finished = std::move(finished)](bool ok) { finished(ok); });
        }
    }
    void showHtml(QWidget* view, const QString& html, const QUrl& base) override {
        if (auto* web = qobject_cast<QWebEngineView*>(view)) {
            web->setHtml(html, base);
        }
    }
};

}  // namespace zel::qt

#include "WebEnginePlugin.moc"
