#pragma once
// The rows of client_sends one code request counts in, for the backends: the client address's,
// its network's and the service's total, in the order they are locked (the same in every
// transaction, so that two of them never wait on each other).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/store/Store.h"

namespace zel::server {

struct ClientRows {
    // The total's key: no address or network is written so.
    static constexpr const char* kTotal = "*";

    // No rows when `client` is empty; no network row when it is no address.
    ClientRows(const std::string& client, ClientRecord& record) {
        if (client.empty()) {
            return;
        }
        rows.emplace_back(client, &record.sends);
        if (std::string network = sendNetwork(client); !network.empty()) {
            rows.emplace_back(std::move(network), &record.networkSends);
        }
        rows.emplace_back(kTotal, &record.totalSends);
    }

    std::vector<std::pair<std::string, std::int64_t*>> rows;
};

}  // namespace zel::server
