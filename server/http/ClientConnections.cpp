/*
 * Keeps one count per address in a map under a mutex; each open() that returned true needs one
 * close().
 */
#include "server/http/ClientConnections.h"

namespace zel::server {

bool ClientConnections::open(const std::string& client) {
    std::lock_guard lock(mutex_);
    std::size_t& count = open_[client];
    if (count >= perClient_) {
        // With a limit of 0, operator[] has just added this entry; refused addresses must not pile
        // up.
        if (count == 0) {
            open_.erase(client);
        }
        return false;
    }
    ++count;
    return true;
}

void ClientConnections::close(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(client);
    if (found != open_.end() && --found->second == 0) {
        open_.erase(found);  // an address with nothing open holds no entry
    }
}

}  // namespace zel::server
