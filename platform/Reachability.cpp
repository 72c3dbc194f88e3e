#include "platform/Reachability.h"

namespace zel {

bool isReachableVerdict(std::uint32_t flags, bool allowCellular) {
    if ((flags & kReachable) == 0) {
        return false;
    }
    // A route that must first dial a connection is not there yet.
    const std::uint32_t dialled = kConnectionRequired | kTransientConnection;
    if ((flags & dialled) == dialled) {
        return false;
    }
    if ((flags & kIsWWAN) != 0 && !allowCellular) {
        return false;
    }
    return true;
}

}  // namespace zel
