#pragma once
// The open connections of each client address, so that one address (one host opening thousands
// of connections) cannot take the room of every other client: past max_connections_per_client
// its new connections are refused while other addresses are still served. Taken on the
// accepting thread, given back on the thread that closes the connection.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zel::server {

class ClientConnections {
public:
    explicit ClientConnections(std::size_t perClient) : perClient_(perClient) {}

    // Counts a new connection of `client`; false (nothing counted) when it holds the most.
    bool open(const std::string& client);
    // Gives back a connection that open() counted.
    void close(const std::string& client);

private:
    std::size_t perClient_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace zel::server
