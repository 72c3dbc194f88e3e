#pragma once
// The main run loop on the Qt event loop. The timers are a ui::TimerQueue on the monotonic
// clock: one precise single-shot QTimer is armed for the earliest due fire; when it runs, every
// timer due fires once (a late fire happens once, the missed ones are dropped) and the QTimer
// is armed again. A test with a fake clock moves the clock and calls fireDue().
#include <QObject>
#include <QTimer>
#include <functional>

#include "platform/Clock.h"
#include "ui/RunLoop.h"
#include "ui/TimerQueue.h"

namespace zel::qt {

class QtRunLoop final : public ui::RunLoop {
public:
    // `clock` is the clock the screens read (platform().clock).
    explicit QtRunLoop(const Clock& clock);
    ~QtRunLoop() override;

    std::shared_ptr<ui::Timer> scheduledTimer(double interval, bool repeats,
                                              ui::Timer::Action action) override;
    // QApplication::exec(); returns the status given to stop() (at once when stop came first).
    int run() override;
    void stop(int status) override;
    // Runs `job` on the GUI thread at the event loop's next turn; callable from any thread.
    void post(std::function<void()> job);

    // Fires every timer due by the clock, in due order (ties in scheduling order), then arms
    // the QTimer for the next one.
    void fireDue();
    std::size_t timerCount() const;

private:
    void arm();

    const Clock& clock_;
    QTimer wake_;
    ui::TimerQueue timers_;
    bool stopped_ = false;
    bool running_ = false;
    int status_ = 0;
};

}  // namespace zel::qt
