#pragma once
// The bounded wait of a verb that reads the network state flag: a person's typing gives the
// reachability monitor time for its first report; a verb waits for it instead, in real time.
#include <chrono>

namespace zel::term {

inline constexpr std::chrono::milliseconds kNetworkWait{2000};

// Returns as soon as the network state flag is set, or after `limit`; the flag's value then.
// (An unreachable report and no report yet look the same, so a host that is down costs the
// whole limit.)
bool waitForNetworkState(std::chrono::milliseconds limit = kNetworkWait);

}  // namespace zel::term
