#pragma once
// The clock seam. Only the timer and calibration read the clock directly; every computation
// that can take the instant as an argument does.
#include <atomic>

namespace zel {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 00:00:00 UTC, with the fraction of the second.
    virtual double now() const = 0;
    // Seconds on a clock that never steps when the wall clock is set (CLOCK_MONOTONIC): only
    // differences mean anything. Timers are placed on it.
    virtual double monotonic() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double monotonic() const override;
};

// A clock that moves only when a test moves it. Safe to read from any thread. advance() moves
// both clocks, as time passing does; set() steps the wall clock alone, as setting the system
// time does.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 0.0) : now_(start) {}
    double now() const override { return now_.load(); }
    double monotonic() const override { return monotonic_.load(); }
    void set(double seconds) { now_.store(seconds); }
    void advance(double seconds) {
        now_.store(now_.load() + seconds);
        monotonic_.store(monotonic_.load() + seconds);
    }

private:
    std::atomic<double> now_;
    std::atomic<double> monotonic_{0.0};
};

}  // namespace zel
