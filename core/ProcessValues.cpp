#include "core/ProcessValues.h"

namespace zel::process {

namespace {

std::int32_t gClockOffset = 0;
std::atomic<bool> gNetworkState{false};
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

bool infoHidden() {
    return gInfoHidden;
}
void setInfoHidden(bool hidden) {
    gInfoHidden = hidden;
}

void resetForTests() {
    gClockOffset = 0;
    gNetworkState.store(false);
    gInfoHidden = false;
}

}  // namespace zel::process
