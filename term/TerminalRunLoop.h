#pragma once
// The command line's run loop: the timers of `zeltoken watch` on a real-time loop that Ctrl-C
// stops.
#include <atomic>
#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "ui/RunLoop.h"
#include "ui/TimerQueue.h"

namespace zel::term {

// Timers on the given clock in real time: run() waits (poll on a self-pipe) until the next due
// time or stop(). The timer semantics are those of ui/RunLoop.h.
class TerminalRunLoop final : public ui::RunLoop {
public:
    explicit TerminalRunLoop(const Clock& clock);
    ~TerminalRunLoop() override;
    TerminalRunLoop(const TerminalRunLoop&) = delete;
    TerminalRunLoop& operator=(const TerminalRunLoop&) = delete;

    std::shared_ptr<ui::Timer> scheduledTimer(double interval, bool repeats,
                                              ui::Timer::Action action) override;
    // Fires due timers, calls the after-turn hook, waits; until stop(). Returns its status. A
    // stop() before run() makes the next run() return at once.
    int run() override;
    // Async-signal-safe (an atomic store and a write to the self-pipe): a signal handler may
    // call it.
    void stop(int status) override;

    // Called after every turn that fired at least one timer (a verb redraws there).
    void setAfterTurn(std::function<void()> hook) { afterTurn_ = std::move(hook); }

    // SIGINT (Ctrl-C) makes run() return 0, for the object's lifetime.
    class StopOnInterrupt {
    public:
        explicit StopOnInterrupt(TerminalRunLoop& loop);
        ~StopOnInterrupt();
        StopOnInterrupt(const StopOnInterrupt&) = delete;
        StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
    };

private:
    bool fireDue();

    const Clock& clock_;
    ui::TimerQueue timers_;
    std::function<void()> afterTurn_;
    int pipe_[2] = {-1, -1};
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> status_{0};
};

}  // namespace zel::term
