#pragma once
// Values that live in memory once per process and start afresh in each: the process-wide clock
// offset, the network state flag and the info-hidden flag of the password screen.
#include <atomic>
#include <cstdint>

namespace zel::process {

// Signed 32-bit seconds, 0 at start, written only by calibration. Main thread only.
std::int32_t clockOffset();
void setClockOffset(std::int32_t offset);

// True while the last report of any reachability monitor said reachable; false until the
// first report. Written from the monitors' threads, read on the main thread.
std::atomic<bool>& networkState();

// True while the password screen's phone number overlay is hidden. Main thread only.
bool infoHidden();
void setInfoHidden(bool hidden);

// Puts every value back to its start value (tests that stand for a new process).
void resetForTests();

}  // namespace zel::process
