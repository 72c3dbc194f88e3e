/*
 * Assembles the Qt side of the application and registers it as the current face for as long as the
 * object lives. Jobs that the worker hands back are posted to the run loop, and while the worker
 * is busy an application-wide filter discards user input. Links go to the desktop or to a
 * replacement function, with a message box when that fails. The web engine plugin is searched for
 * and loaded on first request.
 */
#include "qt/QtFace.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QPluginLoader>
#include <QUrl>

#include "platform/Log.h"
#include "qt/QtTranslation.h"
#include "qt/WebViewPlugin.h"

namespace zel::qt {

bool QtUrlOpener::openURL(const std::string& url) {
    const QString text = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
    const QUrl link(text);
    const bool opened = open ? open(link) : QDesktopServices::openUrl(link);
    if (!opened) {
        auto* box = new QMessageBox(parent ? parent() : nullptr);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName(QStringLiteral("urlNotOpened"));
        box->setIcon(QMessageBox::Information);
        box->setText(translatedText(kNoHandlerText));
        box->setInformativeText(text);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box->setStandardButtons(QMessageBox::Ok);
        // show() does not wait, so the caller gets false while the message is still open; the box
        // deletes itself when closed.
        box->show();
    }
    return opened;
}

namespace {

// Drops the user's input to every window while a request runs; painting, timers and posted
// completions go on.
class InputHold final : public QObject {
protected:
    // Returning true drops the event before any widget sees it. What is not listed passes,
    // including mouse moves and a request to close the window.
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::Wheel:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
                return true;
            default:
                return false;
        }
    }
};

}  // namespace

// `worker` is declared after `runLoop`, so it is destroyed before the loop it posts to.
QtFace::QtFace(const Clock& clock)
    : alerts([this] { return display.window(); }),
      runLoop(clock),
      worker([this](ui::Worker::Job job) { runLoop.post(std::move(job)); },
             [this](bool busy) { setBusy(busy); }) {
    urls.parent = [this] { return display.window(); };
    display.onQuit = [this] { runLoop.stop(0); };
    // Registered last, once the parts are made and wired. Both scoped members are declared after
    // those parts, so they are also destroyed before them.
    scoped_ = std::make_unique<ui::ScopedFace>(face());
    scopedForms_ = std::make_unique<ScopedForms>(forms);
}

QtFace::~QtFace() {
    // Lifts the input filter and the busy cursor even if a request was still running.
    setBusy(false);
}

ui::Face QtFace::face() {
    // The pointers lead to this object's own members and are valid only while it lives.
    return ui::Face{&alerts, &urls, &runLoop, &display, &worker};
}

void QtFace::setBusy(bool busy) {
    // inputHold_ doubles as the busy flag. Override cursors form a stack, so a repeated call must
    // not push a second one that nothing would restore.
    if (busy == (inputHold_ != nullptr)) {
        return;
    }
    if (busy) {
        inputHold_ = std::make_unique<InputHold>();
        QCoreApplication::instance()->installEventFilter(inputHold_.get());
        QApplication::setOverrideCursor(Qt::BusyCursor);
    } else {
        QCoreApplication::instance()->removeEventFilter(inputHold_.get());
        inputHold_.reset();
        QApplication::restoreOverrideCursor();
    }
}

WebViewPlugin* webViewPlugin() {
    // The search runs once per process. A null result is kept as well, so a plugin added later is
    // not noticed until the next start.
    static WebViewPlugin* plugin = []() -> WebViewPlugin* {
        // The installed layout first (relative to the executable), then the build tree.
        const QStringList candidates = {
            QDir(QCoreApplication::applicationDirPath())
                .filePath(QStringLiteral(ZEL_WEB_PLUGIN_RELATIVE_PATH)),
            QStringLiteral(ZEL_WEB_PLUGIN_BUILD_PATH),
        };
        for (const QString& path : candidates) {
            if (!QFileInfo::exists(path)) {
                continue;
            }
            // Kept loaded for the rest of the process (never unloaded under its views).
            static QPluginLoader* loader = nullptr;
            loader = new QPluginLoader(path);
            // instance() loads the library. A file that loads but does not offer the WebViewPlugin
            // interface also counts as a failure, and the next candidate is tried.
            if (auto* found = qobject_cast<WebViewPlugin*>(loader->instance())) {
                return found;
            }
            logf("web view: cannot load the engine plugin: %s",
                 loader->errorString().toUtf8().constData());
            delete loader;
            loader = nullptr;
        }
        logLine("web view: no engine plugin; pages are not shown");
        return nullptr;
    }();
    return plugin;
}

}  // namespace zel::qt
