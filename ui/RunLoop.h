#pragma once
// The main run loop and its timers: the stand-in for the platform's run loop and repeating
// timer. Everything of the UI runs on the main thread, on this loop.
//
// Timer semantics (every face keeps them): a timer scheduled at time t with interval i first
// fires at t + i, then, when repeating, at t + 2i, t + 3i, ... of the monotonic clock
// (Clock::monotonic), so that setting the wall clock back or forward never stops or bunches
// the ticks. A fire
// that comes late (the main thread was blocked) happens once as soon as the loop runs again;
// the missed ones are dropped and the next stays on the t + k*i grid. A non-repeating timer
// fires once and becomes invalid. The loop holds every valid timer; invalidate() takes it off.
#include <functional>
#include <memory>

namespace zel::ui {

class Timer {
public:
    using Action = std::function<void(Timer&)>;
    Timer(double interval, bool repeats, Action action)
        : interval_(interval), repeats_(repeats), action_(std::move(action)) {}
    virtual ~Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    double timeInterval() const { return interval_; }
    bool repeats() const { return repeats_; }
    bool isValid() const { return valid_; }
    // Stops the timer for good (a face override stops its toolkit timer, then calls the base).
    virtual void invalidate() { valid_ = false; }

    // Runs the action now, as a due fire does; a non-repeating timer is invalid afterwards.
    // Run loops call it; so may a test. Nothing happens on an invalid timer.
    void fire();

private:
    double interval_;
    bool repeats_;
    Action action_;
    bool valid_ = true;
};

class RunLoop {
public:
    virtual ~RunLoop() = default;
    // As scheduledTimerWithTimeInterval:...:repeats: on the main run loop. The caller keeps the
    // returned handle (a screen holds its timer strongly); the loop holds the timer too until
    // it is invalidated.
    virtual std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                                  Timer::Action action) = 0;
    // Runs the loop until stop(); returns the status given to stop(). The headless loop does
    // not wait for time to pass: it returns at once with the last stop status (0 by default).
    virtual int run() = 0;
    // Makes run() return `status`. Callable from the loop's own thread; the terminal loop also
    // accepts it from a signal handler's path (see term/).
    virtual void stop(int status) = 0;
};

}  // namespace zel::ui
