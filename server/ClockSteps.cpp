/*
 * Finds bindings whose last accepted step is later than the clock allows, reports them and moves
 * them back. The watch, the listing and the reset all take their limit from lastStepInWindow, so
 * they agree on what counts as ahead. The watch keeps its last result under a mutex and asks the
 * store again only when that result is a minute old, the wall clock has stepped or the caller
 * forces it. The two operator commands work from the store directly and share no state with the
 * watch.
 */
#include "server/ClockSteps.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <ostream>
#include <vector>

#include "platform/Log.h"
#include "server/OperatorEvents.h"
#include "server/PhoneText.h"
#include "wire/ServerTime.h"
#include "wire/TokenCodeMath.h"

namespace zel::server {

namespace {

// A health check reads every binding's step: at most this often, unless the clock stepped.
constexpr double kRecheckS = 60;
// Wall minus monotonic moving by more than this between two reads is a step of the clock.
constexpr double kStepToleranceS = 2;
// clock-check names this many bindings at most.
constexpr std::size_t kListed = 20;

std::int64_t currentStep(double now, std::int64_t tokenEpoch) {
    return stepCount<std::int64_t>(now, 0, tokenEpoch);
}

}  // namespace

// The static is initialised once, even with several threads calling, so the id stays the same for
// the life of the process. The "boot:" and "process:" prefixes keep the two kinds from ever being
// equal, and the steady clock's count tells apart processes that got the same pid.
const std::string& monotonicClockId() {
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        if (std::getline(in, line) && !line.empty()) {
            return "boot:" + line;
        }
        // No boot id (not Linux, no /proc): this process's own, so that only its rows are
        // aged on its clock.
        return "process:" + std::to_string(::getpid()) + ":" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    return id;
}

// With the current step at 100 this gives 101: a binding at 101 is still within the window, one at
// 102 is ahead.
std::int64_t lastStepInWindow(double now, std::int64_t tokenEpoch) {
    return currentStep(now, tokenEpoch) + 1;
}

// Counted from the current step, not from the window's end, so a step just past the window is
// already two steps' worth of seconds ahead. A step before the current one gives a negative
// number.
std::int64_t secondsAhead(std::int64_t step, double now, std::int64_t tokenEpoch) {
    return (step - currentStep(now, tokenEpoch)) * kStepSeconds;
}

ClockWatch::Report ClockWatch::check(Store& store, const Clock& clock, std::int64_t tokenEpoch,
                                     bool force) {
    // Held across the store read too, so health checks arriving together wait for one read and
    // then share its result.
    std::lock_guard lock(mutex_);
    const double wall = clock.now();
    const double mono = clock.monotonic();
    // Both clocks advance together, so their difference stays put unless the wall clock is set: an
    // offset going from 1000 to 1005 is a step, one going to 1001 is not. Before the first read
    // there is no offset to compare with, hence the test of read_.
    const bool stepped = read_ && std::fabs((wall - mono) - wallOffset_) > kStepToleranceS;
    if (!force && read_ && !stepped && mono - readAt_ < kRecheckS) {
        if (last_.known) {
            // The clock moved on since the read: the same steps are less far ahead.
            Report report = last_;
            report.newestAheadS = secondsAhead(report.ahead.newestStep, wall, tokenEpoch);
            return report;
        }
        // The last read failed; the unknown result is repeated until the next read is due.
        return last_;
    }
    const auto ahead = store.stepsAhead(lastStepInWindow(wall, tokenEpoch));
    // Recorded before the outcome is looked at, so a failing store is also asked at most once a
    // minute unless the read is forced or the clock steps.
    read_ = true;
    readAt_ = mono;
    wallOffset_ = wall - mono;
    if (!ahead) {
        logf("clock check: %s", ahead.error().c_str());
        // logged_ is left as it was, so when the store answers again with the same finding, the
        // line is not logged a second time.
        last_ = Report{};
        return last_;
    }
    last_ = Report{true, ahead.value(),
                   ahead->bindings > 0 ? secondsAhead(ahead->newestStep, wall, tokenEpoch) : 0};
    // Compared with what was last logged, not with last_, which a failed read clears. The seconds
    // ahead are left out of the comparison because they shrink as time passes and would make every
    // read look like a change.
    const bool changed =
        ahead->bindings != logged_.bindings || ahead->newestStep != logged_.newestStep;
    if (ahead->bindings > 0 && (changed || force)) {
        logf(
            "clock check: %zu bindings have a last accepted step up to %lld s ahead of this "
            "clock (accepted while it ran ahead); their owners' codes are refused as already "
            "used until it catches up: run zelserver clock-check",
            ahead->bindings, static_cast<long long>(last_.newestAheadS));
    } else if (ahead->bindings == 0 && logged_.bindings > 0) {
        logLine("clock check: no binding has a step ahead of this clock any more");
    }
    logged_ = ahead.value();
    return last_;
}

int clockCheck(Store& store, const Settings& settings, const ServerConfig&, const Clock& clock,
               std::ostream& out, std::ostream& err) {
    const double now = clock.now();
    const std::int64_t epoch = settings.tokenEpoch;
    const auto bindings = store.bindings();
    if (!bindings) {
        err << "zelserver: " << bindings.error() << "\n";
        return 1;
    }
    const std::int64_t window = lastStepInWindow(now, epoch);
    std::vector<std::pair<std::int64_t, std::string>> ahead;  // seconds ahead, phone masked
    for (const auto& b : bindings.value()) {
        // A binding that has no last step yet cannot be ahead.
        if (b.lastStep && *b.lastStep > window) {
            ahead.emplace_back(secondsAhead(*b.lastStep, now, epoch), maskPhone(b.phone));
        }
    }
    // Descending by seconds, so the front is the furthest ahead and the shortened list below keeps
    // the worst cases.
    std::sort(ahead.begin(), ahead.end(), std::greater<>());
    out << "this clock: " << formatUtcTimestamp(truncatedSeconds(now)) << " UTC\n";
    if (ahead.empty()) {
        out << "no binding has a last accepted step ahead of this clock\n";
        return 0;
    }
    out << ahead.size() << " bindings have a last accepted step ahead of this clock, the "
        << "latest " << ahead.front().first << " s ahead:\n";
    for (std::size_t i = 0; i < ahead.size() && i < kListed; ++i) {
        out << "  " << ahead[i].second << "\t" << ahead[i].first << " s ahead\n";
    }
    if (ahead.size() > kListed) {
        out << "  ... and " << ahead.size() - kListed << " more\n";
    }
    out << "Their codes were accepted while the service's clock ran ahead; until it catches up "
           "their owners' codes are refused as \"code already used\".\n"
           "If this clock is right now (timedatectl; chronyc tracking), run on this machine\n"
           "  zelserver reset-steps --all     (or reset-steps PHONE for one)\n"
           "If this clock is behind, set it right instead: the steps are then no longer "
           "ahead.\n";
    return 3;
}

int resetSteps(Store& store, const Settings& settings, const ServerConfig& config,
               const Clock& clock, const std::string& target, std::ostream& out,
               std::ostream& err) {
    const double now = clock.now();
    std::string key;
    // An empty key stands for every binding from here on. That is why a target that gives no
    // canonical phone must end in an error below: carried on, it would reset all bindings instead
    // of one.
    if (target != "--all") {
        if (!preparePhoneText()) {
            err << "zelserver: the Unicode data for phone keys cannot be loaded\n";
            return 1;
        }
        key = canonicalPhone(target, config.defaultCountryCode);
        if (key.empty()) {
            err << "zelserver: not a phone number: " << maskPhone(target) << "\n";
            return 1;
        }
    }
    const std::int64_t window = lastStepInWindow(now, settings.tokenEpoch);
    // Just before the window: every code of the window is then later than the last step, and
    // none earlier could be accepted anyway.
    const std::int64_t before = window - 3;
    const auto changed = store.resetSteps(
        key, window, before, operatorEvent(EventKind::StepsReset, truncatedSeconds(now)));
    if (!changed) {
        err << "zelserver: " << changed.error() << "\n";
        return 1;
    }
    const std::string whose = key.empty() ? "every binding" : maskPhone(target);
    out << "steps ahead of this clock reset: " << changed.value() << " bindings (" << whose
        << ")\n";
    logf("steps ahead of the clock reset by the operator: %zu bindings (%s)", changed.value(),
         whose.c_str());
    return 0;
}

}  // namespace zel::server
