/*
 * Builds events stamped with the effective user as their client, looked up anew for each event.
 */
#include "server/OperatorEvents.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace zel::server {

std::string operatorClient() {
    const uid_t uid = ::geteuid();
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with found null, so both are tested; the name lies in buffer
    // and is copied before that goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return std::string("operator:") + found->pw_name;
    }
    return "operator:" + std::to_string(uid);
}

ServerEvent operatorEvent(EventKind kind, std::int64_t now, const std::string& phone,
                          const std::string& key) {
    ServerEvent e;
    e.time = now;
    e.kind = kind;
    e.phone = phone;
    e.key = key;
    e.client = operatorClient();
    return e;
}

}  // namespace zel::server
