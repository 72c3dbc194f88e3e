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
};

class SystemClock final : public Clock {
public:
    double now() const override;
};

// A clock that moves only when a test moves it. Safe to read from any thread.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 0.0) : now_(start) {}
    double now() const override { return now_.load(); }
    void set(double seconds) { now_.store(seconds); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_;
};

}  // namespace zel
