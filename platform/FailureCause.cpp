/*
 * Noting overwrites the calling thread's single string, peeking returns a reference that the next
 * note or take changes, and taking swaps in an empty string.
 */
#include "platform/FailureCause.h"

#include <utility>

namespace zel {

namespace {

std::string& lastCause() {
    thread_local std::string cause;
    return cause;
}

}  // namespace

void noteFailureCause(std::string cause) {
    lastCause() = std::move(cause);
}

const std::string& noticedFailureCause() {
    return lastCause();
}

std::string takeFailureCause() {
    return std::exchange(lastCause(), std::string());
}

}  // namespace zel
