/*
 * Keeps timers in an unsorted list and scans it for the earliest. It reads no clock: the caller
 * passes the time, learns from nextFireDate how long to wait, then takes due timers one by one and
 * fires them. Invalidated timers stay listed until the next takeDue, so the other queries skip
 * them.
 */
#include "ui/TimerQueue.h"

#include <algorithm>
#include <cmath>

namespace zel::ui {

std::shared_ptr<Timer> TimerQueue::schedule(double now, double interval, bool repeats,
                                            Timer::Action action) {
    auto timer = std::make_shared<Timer>(interval, repeats, std::move(action));
    entries_.push_back(Entry{timer, now + interval, nextOrder_++});
    return timer;
}

std::shared_ptr<Timer> TimerQueue::takeDue(double now) {
    // Must precede the search, or an invalidated timer could be picked as the earliest.
    std::erase_if(entries_, [](const Entry& e) { return !e.timer->isValid(); });
    auto due =
        std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.fireDate < b.fireDate || (a.fireDate == b.fireDate && a.order < b.order);
        });
    if (due == entries_.end() || due->fireDate > now) {
        return nullptr;
    }
    std::shared_ptr<Timer> timer = due->timer;
    if (!timer->repeats()) {
        entries_.erase(due);
        return timer;
    }
    // A zero interval would fire for ever within one instant.
    const double interval = std::max(timer->timeInterval(), 1e-4);
    double next = due->fireDate + interval;
    // Skips missed fires but stays on the grid. Due at 2 with interval 2 and now 7: next is 4,
    // floor(3 / 2 + 1) = 2 intervals are added, giving 8. With now 8 it gives 10, strictly later
    // than now.
    if (next <= now) {
        next += std::floor((now - next) / interval + 1.0) * interval;
    }
    due->fireDate = next;
    return timer;
}

std::optional<double> TimerQueue::nextFireDate() const {
    std::optional<double> next;
    for (const auto& e : entries_) {
        if (e.timer->isValid() && (!next || e.fireDate < *next)) {
            next = e.fireDate;
        }
    }
    return next;
}

std::size_t TimerQueue::size() const {
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const Entry& e) { return e.timer->isValid(); }));
}

}  // namespace zel::ui
