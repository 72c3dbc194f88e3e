#pragma once
// A clock for tests (header-only: the fuzz harnesses use it too).
#include <atomic>

#include "platform/Clock.h"

namespace zel {

// A clock that moves only when a test moves it. Safe to read from any thread. advance() moves
// both clocks, as time passing does; set() steps the wall clock alone, as setting the system
// time does.
class FakeClock final : public ManualClock {
public:
    explicit FakeClock(double start = 0.0) : now_(start) {}
    double now() const override { return now_.load(); }
    double monotonic() const override { return monotonic_.load(); }
    void set(double seconds) { now_.store(seconds); }
    void advance(double seconds) override {
        now_.store(now_.load() + seconds);
        monotonic_.store(monotonic_.load() + seconds);
    }

private:
    std::atomic<double> now_;
    std::atomic<double> monotonic_{0.0};
};

}  // namespace zel
