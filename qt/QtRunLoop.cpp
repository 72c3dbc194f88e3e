/*
 * Serves a whole queue of timers with one QTimer: scheduling a timer and firing the due ones both
 * end in arm(), and the timeout arm() sets leads back to fireDue(). Jobs handed to post() travel
 * through the event queue instead, and run() and stop() share the flags that settle the exit
 * status.
 */
#include "qt/QtRunLoop.h"

#include <QApplication>
#include <algorithm>
#include <cmath>

namespace zel::qt {

QtRunLoop::QtRunLoop(const Clock& clock) : clock_(clock) {
    wake_.setSingleShot(true);
    wake_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wake_, &QTimer::timeout, [this] { fireDue(); });
}

QtRunLoop::~QtRunLoop() = default;

std::shared_ptr<ui::Timer> QtRunLoop::scheduledTimer(double interval, bool repeats,
                                                     ui::Timer::Action action) {
    auto timer = timers_.schedule(clock_.monotonic(), interval, repeats, std::move(action));
    arm();
    return timer;
}

void QtRunLoop::post(std::function<void()> job) {
    QMetaObject::invokeMethod(&wake_, std::move(job), Qt::QueuedConnection);
}

void QtRunLoop::fireDue() {
    // The clock is read again on each pass, so a timer that falls due while an earlier action runs
    // still fires in this call.
    while (std::shared_ptr<ui::Timer> timer = timers_.takeDue(clock_.monotonic())) {
        timer->fire();  // may schedule or invalidate timers
    }
    arm();
}

void QtRunLoop::arm() {
    const std::optional<double> next = timers_.nextFireDate();
    if (!next) {
        wake_.stop();
        return;
    }
    // Rounded up: 0.4 ms left becomes a wait of 1, where cutting to 0 would wake the loop before
    // the timer is due. An overdue date gives a negative wait, clamped to 0.
    const double waitMs = std::ceil((*next - clock_.monotonic()) * 1000.0);
    // A day at most: a fake clock far behind must not overflow the QTimer's int.
    wake_.start(static_cast<int>(std::clamp(waitMs, 0.0, 86400000.0)));
}

std::size_t QtRunLoop::timerCount() const {
    return timers_.size();
}

int QtRunLoop::run() {
    if (stopped_) {
        return status_;
    }
    running_ = true;
    const int status = QApplication::exec();
    running_ = false;
    // exec() can also end by a quit that did not come through stop(); its own status counts then.
    return stopped_ ? status_ : status;
}

void QtRunLoop::stop(int status) {
    stopped_ = true;
    status_ = status;
    // Before exec() runs, exit() has no effect, so an early stop is only remembered for run() to
    // find.
    if (running_) {
        QCoreApplication::exit(status);
    }
}

}  // namespace zel::qt
