/*
 * Forwards log lines to one atomically held function pointer; while it is null, lines are dropped.
 */
#include "platform/modules/ModuleLog.h"

#include <atomic>
#include <string_view>

#include "platform/Log.h"

namespace zel {

namespace {

std::atomic<ZelModuleLog> programLog{nullptr};

}  // namespace

void module::setLog(ZelModuleLog log) {
    programLog.store(log);
}

void logLine(std::string_view message) {
    if (ZelModuleLog log = programLog.load(); log != nullptr) {
        // The length goes along because a string_view need not end in a null.
        log(message.data(), message.size());
    }
}

}  // namespace zel
