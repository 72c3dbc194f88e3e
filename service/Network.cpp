// The network state monitor: every call of startReachabilityMonitor (IsExistenceNetwork) adds
// one monitor of the service host, whose reports set the process-wide network state flag.
#include <memory>

#include "core/ProcessValues.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "service/MavTools.h"

namespace zel::MavTools {

namespace {

// The two callbacks are fixed functions; the reporting monitor is ignored. They run on the
// monitor's thread; the report sets the flag and wakes a verb waiting for the first one.
void onReachable(ReachabilityMonitor& /*monitor*/) {
    logLine("REACHABLE!");
    process::reportNetworkState(true);
}

void onUnreachable(ReachabilityMonitor& /*monitor*/) {
    logLine("UNREACHABLE!");
    process::reportNetworkState(false);
}

}  // namespace

void IsExistenceNetwork() {
    startReachabilityMonitor();
}

void startReachabilityMonitor() {
    ReachabilityBackend* backend = platform().reachability;
    const Settings* settings = platform().settings;
    if (backend == nullptr || settings == nullptr) {
        return;
    }
    std::shared_ptr<ReachabilityMonitor> monitor = backend->create(settings->serviceHostName());
    if (!monitor) {
        return;
    }
    monitor->setReachableCallback(onReachable);
    monitor->setUnreachableCallback(onUnreachable);
    // A started monitor keeps itself alive; one whose start failed ends with this reference.
    (void)monitor->start();
}

bool NetState() {
    return process::networkState().load(std::memory_order_relaxed);
}

}  // namespace zel::MavTools
