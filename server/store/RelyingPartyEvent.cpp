/*
 * Picks the events that relying parties hear of and makes each one's id and JSON body; the store's
 * writeEvents calls these inside the transaction of the change.
 */
#include "server/store/RelyingPartyEvent.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/Crypto.h"

namespace zel::server {

bool forRelyingParties(EventKind kind) {
    switch (kind) {
        case EventKind::Bound:
        case EventKind::Rebound:
        case EventKind::Locked:
        case EventKind::Unbound:
            return true;
        default:
            return false;
    }
}

std::string relyingPartyBody(const ServerEvent& event, const std::string& id,
                             const std::vector<std::string>& users) {
    nlohmann::json body = {{"id", id},           {"event", toString(event.kind)},
                           {"time", event.time}, {"phone", event.phone},
                           {"users", users},     {"client", event.client}};
    // A lockout changes no binding, so its body has six members; the other queued kinds have ten.
    if (event.kind != EventKind::Locked) {
        body["device"] = event.device;
        body["platform"] = event.platform;
        body["model"] = event.model;
        body["version"] = event.version;
    }
    // The default handler would throw on invalid UTF-8, and the change being recorded would roll
    // back with it.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> newEventId() {
    std::array<std::uint8_t, 16> bytes{};
    // Without an id writeEvents throws, so the change fails rather than going unannounced.
    if (!crypto::randomBytes(bytes)) {
        return std::nullopt;
    }
    return crypto::toHex(bytes);
}

}  // namespace zel::server
