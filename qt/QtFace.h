#pragma once
// The Qt face: the parts of ui::Face on Qt Widgets and the screens' Qt forms, installed into the
// application for the object's lifetime. A QApplication must exist first.
#include <QUrl>
#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "qt/QtAlertPresenter.h"
#include "qt/QtDisplay.h"
#include "qt/QtForms.h"
#include "qt/QtRunLoop.h"
#include "ui/Application.h"
#include "ui/Worker.h"

namespace zel::qt {

// Hands URLs to the desktop's handler (QDesktopServices::openUrl). When none takes the link, a
// message says so and shows the link, so that the user can open it by hand.
class QtUrlOpener final : public ui::UrlOpener {
public:
    bool openURL(const std::string& url) override;

    // What hands a URL over; QDesktopServices::openUrl unless a test sets another.
    std::function<bool(const QUrl&)> open;
    // The window the message belongs to; none for a message of its own.
    std::function<QWidget*()> parent;

    static constexpr const char* kNoHandlerText = "没有可以打开这个链接的程序";
};

class QtFace {
public:
    // `clock` is the clock the screens read (platform().clock); the run loop's timers follow it.
    explicit QtFace(const Clock& clock);
    ~QtFace();
    QtFace(const QtFace&) = delete;
    QtFace& operator=(const QtFace&) = delete;

    QtDisplay display;
    QtAlertPresenter alerts;
    QtUrlOpener urls;
    QtRunLoop runLoop;
    QtForms forms;
    // Requests run on one background thread; while one runs the cursor is busy and input to
    // the window waits (is dropped), the window keeps painting and the timers keep firing.
    ui::ThreadWorker worker;

    ui::Face face();
    // True while the worker has requests to finish.
    bool busy() const { return worker.pending() > 0; }

private:
    void setBusy(bool busy);

    std::unique_ptr<QObject> inputHold_;
    std::unique_ptr<ui::ScopedFace> scoped_;
    std::unique_ptr<ScopedForms> scopedForms_;
};

}  // namespace zel::qt
