#pragma once
// What a relying party hears of the service's events (bound, rebound, locked, unbound), as the
// queue keeps it and events_url receives it: one JSON object, signed as it stands.
#include <optional>
#include <string>
#include <vector>

#include "server/store/ServerEvent.h"

namespace zel::server {

// Whether the relying parties hear of events of this kind.
bool forRelyingParties(EventKind kind);

// The body: {"id", "event", "time" (seconds since the epoch), "phone" (the text the token was
// bound with, or the request named), "users" (the accounts of the phone's key, by name),
// "client"} and, of a binding made or removed, "device", "platform", "model", "version".
// Text that is not UTF-8 is sent with U+FFFD in its place.
std::string relyingPartyBody(const ServerEvent& event, const std::string& id,
                             const std::vector<std::string>& users);

// A fresh event id, 32 hex digits from the CSPRNG; std::nullopt when it gives nothing.
std::optional<std::string> newEventId();

}  // namespace zel::server
