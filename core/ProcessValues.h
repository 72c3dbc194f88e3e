#pragma once
// Values that live in memory once per process and start afresh in each: the process-wide clock
// offset, the network state flag, the info-hidden flag of the password screen and the stamp of
// the last signed request.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/SigningLedger.h"

namespace zel::process {

// Signed 32-bit seconds, 0 at start, written only by calibration. Main thread only.
std::int32_t clockOffset();
void setClockOffset(std::int32_t offset);

// True while the last report of any reachability monitor said reachable; false until the
// first report. Written from the monitors' threads, read on the main thread.
std::atomic<bool>& networkState();

// A monitor's report: sets the network state flag and wakes every waitForNetworkReport.
// Called on the monitors' threads.
void reportNetworkState(bool reachable);

// Waits until some monitor has reported since the process started (or the flag is set), at
// most `limit`; true when one has (the flag then holds its verdict, reachable or not).
bool waitForNetworkReport(std::chrono::milliseconds limit);

// True while the password screen's phone number overlay is hidden. Main thread only.
bool infoHidden();
void setInfoHidden(bool hidden);

// The process's own record of the last signed request's stamp, for a platform without a token
// home's ledger (and a home whose ledger fails). Main thread only.
SigningLedger& signingLedger();

// Puts every value back to its start value (tests that stand for a new process).
void resetForTests();

}  // namespace zel::process
