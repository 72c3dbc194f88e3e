#pragma once
// Network reachability of a host name: a monitor that reports reachable or unreachable through
// two callbacks on its own thread (its serial queue), once when reachability is first known and
// again on every change of the conditions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zel {

// Reachability flag bits, with the values the verdict is written against.
enum ReachabilityFlag : std::uint32_t {
    kTransientConnection = 1u << 0,
    kReachable = 1u << 1,
    kConnectionRequired = 1u << 2,
    kConnectionOnTraffic = 1u << 3,
    kInterventionRequired = 1u << 4,
    kConnectionOnDemand = 1u << 5,
    kIsLocalAddress = 1u << 16,
    kIsDirect = 1u << 17,
    kIsWWAN = 1u << 18,
};

// The verdict of one report: Reachable set, not (ConnectionRequired and TransientConnection),
// and a cellular route only when cellular routes are allowed. No other flag counts.
bool isReachableVerdict(std::uint32_t flags, bool allowCellular);

class ReachabilityMonitor {
public:
    using Callback = std::function<void(ReachabilityMonitor&)>;
    virtual ~ReachabilityMonitor() = default;

    virtual void setReachableCallback(Callback callback) = 0;
    virtual void setUnreachableCallback(Callback callback) = 0;
    // Installs the watch and the monitor's thread. After success the monitor keeps itself alive
    // for the rest of the process; after failure nothing remains installed and it never
    // reports.
    virtual bool start() = 0;

    bool allowCellular = true;  // routes over the cellular network count; never changed
};

class ReachabilityBackend {
public:
    virtual ~ReachabilityBackend() = default;
    // A monitor for `host` (a host name or address, no port), or nullptr when the name can never
    // be resolved (empty, too long, bytes a resolver refuses).
    virtual std::shared_ptr<ReachabilityMonitor> create(const std::string& host) = 0;
};

// Linux: an rtnetlink socket for link, address and route changes; on every event (and at start)
// a fresh verdict from name resolution plus a route check per address. Host names it accepts:
// 1 to 253 bytes (one trailing dot aside) of letters, digits, '-', '_', '.', and ':' and '%' for
// IPv6 literals with a zone; no empty label, no label over 63 bytes. A monitor watches from the
// network namespace of the thread that starts it. Callbacks are set before start(); a setter
// called after a successful start is ignored.
std::unique_ptr<ReachabilityBackend> makeNetlinkReachabilityBackend();

// Linux: the flags a monitor of `host` would compute now, from the calling thread's network
// namespace (Reachable, IsDirect, IsLocalAddress; never TransientConnection or
// ConnectionRequired). Blocks on name resolution; 0 for a name the backend refuses.
std::uint32_t currentReachabilityFlags(const std::string& host);

}  // namespace zel
