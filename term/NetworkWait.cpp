#include "term/NetworkWait.h"

#include <thread>

#include "core/ProcessValues.h"

namespace zel::term {

bool waitForNetworkState(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Short polls: the monitor's thread sets a plain atomic and signals nothing.
    while (!process::networkState().load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace zel::term
