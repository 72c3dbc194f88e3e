/*
 * Turns the system's wall and monotonic clocks into fractional seconds, and sleeps through
 * signals.
 */
#include "platform/Clock.h"

#include <time.h>

namespace zel {

double SystemClock::now() const {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double SystemClock::monotonic() const {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SystemClock::sleepFor(double seconds) {
    // Negated so that NaN returns here too, before the casts.
    if (!(seconds > 0.0)) {
        return;
    }
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    // An interrupting signal leaves the unslept time in `left`, so the next pass sleeps only that.
    while (::nanosleep(&left, &left) != 0) {
    }
}

}  // namespace zel
