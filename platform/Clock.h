#pragma once
// The clock seam. Only the timer and calibration read the clock directly; every computation
// that can take the instant as an argument does.
namespace zel {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 00:00:00 UTC, with the fraction of the second.
    virtual double now() const = 0;
    // Seconds on a clock that never steps when the wall clock is set (CLOCK_MONOTONIC): only
    // differences mean anything. Timers are placed on it.
    virtual double monotonic() const = 0;
    // Lets `seconds` pass: the real clock sleeps, a manual one moves. For the rare wait an
    // operation must make (a signed request that waits for the next second), so that tests
    // never sleep.
    virtual void sleepFor(double seconds) = 0;
};

// A clock that moves only when its owner moves it: what a headless run loop advances to the
// next timer due (tests give one that moves only when the test moves it).
class ManualClock : public Clock {
public:
    // Moves both the wall clock and the monotonic clock forward, as time passing does.
    virtual void advance(double seconds) = 0;
    void sleepFor(double seconds) override { advance(seconds); }
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double monotonic() const override;
    void sleepFor(double seconds) override;
};

}  // namespace zel
