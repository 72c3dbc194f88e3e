#pragma once
// Clock steps. A verification accepts each step once and only later than the binding's last
// one, so codes accepted while the service's clock ran ahead leave steps ahead of the clock once
// it is set right: every correct code of those tokens is then "code already used" until the
// clock catches up. The service reports such bindings (log, metrics, /healthz);
// `zelserver clock-check` lists them and `zelserver reset-steps` moves their steps back.
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/Settings.h"
#include "server/ServerConfig.h"
#include "server/store/Store.h"

namespace zel::server {

// The identity of this machine's monotonic clock: its boot id (CLOCK_MONOTONIC is one per boot,
// shared by every process and container on the kernel); read once. When it cannot be read, one
// made for this process.
const std::string& monotonicClockId();

// The last step a verification may accept now is one after the current one (one step either
// way); a binding whose last step is later than this is ahead of the clock.
std::int64_t lastStepInWindow(double now, std::int64_t tokenEpoch);
// How many seconds `step` begins after the current step (the current one and the window's last
// included), for the reports.
std::int64_t secondsAhead(std::int64_t step, double now, std::int64_t tokenEpoch);

// The service's watch: asked at start and by each health check, it reads the store at most once
// a minute on the monotonic clock, and at once when the wall clock stepped against the
// monotonic one since the last read. Logs a line when what it finds changes.
class ClockWatch {
public:
    struct Report {
        bool known = false;  // false when the store could not be read
        StepsAhead ahead;
        std::int64_t newestAheadS = 0;  // seconds the latest of those steps is ahead
    };
    Report check(Store& store, const Clock& clock, std::int64_t tokenEpoch, bool force = false);

private:
    std::mutex mutex_;
    bool read_ = false;
    double readAt_ = 0;      // monotonic
    double wallOffset_ = 0;  // wall minus monotonic at that read
    Report last_;
    StepsAhead logged_;
};

// zelserver clock-check: the service's clock, the bindings ahead of it and what to do. Exit 0
// when none is ahead, 3 when some are, 1 when the store cannot be read.
int clockCheck(Store& store, const Settings& settings, const ServerConfig& config,
               const Clock& clock, std::ostream& out, std::ostream& err);

// zelserver reset-steps PHONE|--all: the steps ahead of the clock of that phone's bindings (any
// spelling of it), or of every binding, are moved back to just before the verification window,
// so the owners' codes work again; a "steps-reset" event in the audit trail for each binding.
// Exit 0 (also when none was ahead), 1 on an error.
int resetSteps(Store& store, const Settings& settings, const ServerConfig& config,
               const Clock& clock, const std::string& target, std::ostream& out, std::ostream& err);

}  // namespace zel::server
