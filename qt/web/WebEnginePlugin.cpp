// The browser engine plugin: the only code that links the web engine.
#include <QObject>
#include <QUrl>
#include <QWebEngineView>

#include "qt/WebViewPlugin.h"

namespace zel::qt {

class WebEnginePlugin final : public QObject, public WebViewPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZelWebViewPlugin_iid)
    Q_INTERFACES(zel::qt::WebViewPlugin)

public:
    QWidget* createView(QWidget* parent) override { return new QWebEngineView(parent); }
    void load(QWidget* view, const QUrl& url) override {
        if (auto* web = qobject_cast<QWebEngineView*>(view)) {
            web->load(url);
        }
    }
};

}  // namespace zel::qt

#include "WebEnginePlugin.moc"
