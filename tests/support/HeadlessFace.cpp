/*
 * Plays the user interface in memory, so that a test can drive screens without a window. Alerts
 * pile up until they are tapped, and the run loop moves only when told: runFor() steps the clock
 * from timer to timer and drains the posted jobs in between. Jobs can be posted from other
 * threads, but they run on the thread that drains them. The last class bundles the parts and
 * installs them as the current face for as long as it lives.
 */
#include "tests/support/HeadlessFace.h"

#include <algorithm>

namespace zel::ui {

// The first list is a history that taps leave alone; the second is a stack whose last alert takes
// the taps.
void HeadlessAlertPresenter::present(const AlertView& alert) {
    shown_.push_back(alert);
    visible_.push_back(alert);
}

bool HeadlessAlertPresenter::tap(std::int64_t index) {
    if (visible_.empty()) {
        return false;
    }
    if (index < 0 || index >= visible_.back().numberOfButtons()) {
        return false;
    }
    // Off the screen first: the delegate may present the next alert.
    AlertView alert = visible_.back();
    visible_.pop_back();
    alert.clickButtonAtIndex(index);
    return true;
}

// With equal titles the first button wins.
bool HeadlessAlertPresenter::tapTitled(const std::string& title) {
    if (visible_.empty()) {
        return false;
    }
    const auto& titles = visible_.back().buttonTitles();
    auto it = std::find(titles.begin(), titles.end(), title);
    if (it == titles.end()) {
        return false;
    }
    return tap(static_cast<std::int64_t>(it - titles.begin()));
}

void HeadlessAlertPresenter::clear() {
    shown_.clear();
    visible_.clear();
}

std::shared_ptr<Timer> HeadlessRunLoop::scheduledTimer(double interval, bool repeats,
                                                       Timer::Action action) {
    return timers_.schedule(clock_.monotonic(), interval, repeats, std::move(action));
}

void HeadlessRunLoop::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(postedMutex_);
    posted_.push_back(std::move(job));
}

// The lock is released before the job runs, so a job may post another without a deadlock; that one
// still runs in this call.
void HeadlessRunLoop::runPosted() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(postedMutex_);
            if (posted_.empty()) {
                return;
            }
            job = std::move(posted_.front());
            posted_.pop_front();
        }
        job();
    }
}

// With a timer repeating every second, runFor(2.5) moves the clock to 1, fires, moves it to 2,
// fires, and ends at 2.5. A timer due exactly at the end still fires.
void HeadlessRunLoop::runFor(double seconds) {
    // Time passes on both clocks; the timers follow the monotonic one.
    const double target = clock_.monotonic() + seconds;
    runPosted();
    for (;;) {
        const std::optional<double> next = timers_.nextFireDate();
        if (!next || *next > target) {
            break;
        }
        // A timer may be overdue already; it then fires at the present time, as the clock must not
        // go back.
        if (*next > clock_.monotonic()) {
            clock_.advance(*next - clock_.monotonic());
        }
        if (std::shared_ptr<Timer> timer = timers_.takeDue(clock_.monotonic())) {
            timer->fire();  // may move the clock, schedule or invalidate timers
        }
        runPosted();
    }
    // An action may have moved the clock past the target itself, and then nothing is left to add.
    if (target > clock_.monotonic()) {
        clock_.advance(target - clock_.monotonic());
    }
    runPosted();
}

// notifyDidAppear loads the view first when needed.
void HeadlessDisplay::show(Window& /*window*/, ViewController& root) {
    root.notifyDidAppear(false);
}

void HeadlessDisplay::selectionChanged(TabBarController& tabs) {
    if (ViewController* child = tabs.selectedViewController()) {
        child->notifyDidAppear(false);
    }
}

HeadlessFace::HeadlessFace(ManualClock& clock) : runLoop(clock) {
    scoped_ = std::make_unique<ScopedFace>(face());
}

HeadlessFace::~HeadlessFace() = default;

Face HeadlessFace::face() {
    // The face points into this object, so it is valid only while the object lives.
    return Face{&alerts, &urls, &runLoop, &display};
}

}  // namespace zel::ui
