#pragma once
// The timers of a run loop, in due order, with the timer semantics of ui/RunLoop.h. Every
// face's loop keeps one; the loop itself decides only how to wait until the next due time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ui/RunLoop.h"

namespace zel::ui {

class TimerQueue {
public:
    // A new timer, first due at `now` + `interval`; the queue holds it while it is valid.
    std::shared_ptr<Timer> schedule(double now, double interval, bool repeats,
                                    Timer::Action action);
    // The valid timer due first (ties in scheduling order) when it is due at `now` or earlier,
    // else nullptr. A repeating timer is moved to its next due time on its grid after `now`
    // (fires missed while the loop stood still are dropped); any other leaves the queue. The
    // caller fires it.
    std::shared_ptr<Timer> takeDue(double now);
    // The earliest due time of a valid timer; nullopt when none.
    std::optional<double> nextFireDate() const;
    // Valid timers held.
    std::size_t size() const;

private:
    struct Entry {
        std::shared_ptr<Timer> timer;
        double fireDate;
        std::uint64_t order;
    };
    std::vector<Entry> entries_;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace zel::ui
