#pragma once
// The bounded wait of a verb that reads the network state flag: a person's typing gives the
// reachability monitor time for its first report; a verb waits for it instead, in real time.
#include <chrono>

namespace zel::term {

inline constexpr std::chrono::milliseconds kNetworkWait{2000};

// Returns as soon as a monitor has reported (reachable or not), or after `limit`; the flag's
// value then. A host that is down costs only the time of its report.
bool waitForNetworkState(std::chrono::milliseconds limit = kNetworkWait);

}  // namespace zel::term
