/*
 * Reads the two POSIX clocks and folds whole seconds and nanoseconds into one double: 5 s and
 * 250000000 ns give 5.25.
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

}  // namespace zel
