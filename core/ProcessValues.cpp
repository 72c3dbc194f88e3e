/*
 * Keeps the process-wide values in file-level variables behind accessors. Reachability reports
 * arrive on monitor threads, so they are stored under a mutex and wake waiters through a condition
 * variable; the clock offset, info flag and ledger have no lock and rely on main-thread use.
 */
#include "core/ProcessValues.h"

#include <condition_variable>
#include <mutex>

namespace zel::process {

namespace {

MemorySigningLedger gSigningLedger;

std::int32_t gClockOffset = 0;
std::atomic<bool> gNetworkState{false};
std::mutex gReportMutex;
std::condition_variable gReported;
bool gHasReport = false;  // guarded by gReportMutex
bool gInfoHidden = false;

}  // namespace

std::int32_t clockOffset() {
    return gClockOffset;
}
void setClockOffset(std::int32_t offset) {
    gClockOffset = offset;
}

std::atomic<bool>& networkState() {
    return gNetworkState;
}

void reportNetworkState(bool reachable) {
    {
        // Storing under the mutex keeps a report from landing between a waiter's check and its
        // sleep, where the wake-up would be lost.
        const std::lock_guard<std::mutex> lock(gReportMutex);
        gNetworkState.store(reachable);
        gHasReport = true;
    }
    gReported.notify_all();
}

bool waitForNetworkReport(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(gReportMutex);
    // A flag already set counts as a report (it was set by one, or by a test standing for one).
    return gReported.wait_for(lock, limit, [] { return gHasReport || gNetworkState.load(); });
}

bool infoHidden() {
    return gInfoHidden;
}
void setInfoHidden(bool hidden) {
    gInfoHidden = hidden;
}

SigningLedger& signingLedger() {
    return gSigningLedger;
}

void resetForTests() {
    gClockOffset = 0;
    // Assigning in place keeps references already returned by signingLedger() valid.
    gSigningLedger = MemorySigningLedger();
    {
        const std::lock_guard<std::mutex> lock(gReportMutex);
        gNetworkState.store(false);
        gHasReport = false;
    }
    gInfoHidden = false;
}

}  // namespace zel::process
