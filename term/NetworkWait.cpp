/*
 * Waits for a network report, then returns the flag even without one.
 */
#include "term/NetworkWait.h"

#include "core/ProcessValues.h"

namespace zel::term {

bool waitForNetworkState(std::chrono::milliseconds limit) {
    (void)process::waitForNetworkReport(limit);
    return process::networkState().load();
}

}  // namespace zel::term
