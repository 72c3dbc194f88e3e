#pragma once
// What the service records of its own doings: one event per binding, verification, lockout or
// operator's change, written by the store in the transaction of the change it records (the audit
// trail; further consumers, such as a queue for the relying parties, read the same events at the
// same point: Store's writeEvents in each backend). No event carries a code, a secret, a
// signature or a key: only the first eight hex digits of a verify key's SHA-256 name its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel::server {

enum class EventKind {
    CodeSent,           // a verification code went out for the phone
    Bound,              // a token was bound to a phone with no binding before
    Rebound,            // a token was bound to a phone that had one: the old token stops
    ActivationRefused,  // an activation with a wrong code, counted
    VerifyOk,           // a login server's verification accepted a code
    VerifyFailed,       // a login server's verification with a wrong code, counted
    Locked,             // the failures locked the phone
    Unlocked,           // the operator lifted a lock
    Unbound,            // the operator removed a binding
    AccountAdded,       // the operator stored an account (new or replacing one)
    AccountRemoved,     // the operator removed an account
    StepsReset,         // the operator moved a binding's step ahead of the clock back
};

// The event's name in the trail: "code-sent", "bound", ...
const char* toString(EventKind kind);
// The kind of a name; std::nullopt for a name that is none.
std::optional<EventKind> eventKindOf(std::string_view name);

struct ServerEvent {
    std::int64_t time = 0;  // seconds since the epoch, of the service's clock
    EventKind kind = EventKind::CodeSent;
    std::string phone;   // the phone's text as the request or the binding names it
    std::string key;     // the phone's key (canonicalPhone): what a search by phone finds
    std::string client;  // the client's address (after trusted_proxies), or "operator:USER"
    std::string keyId;   // verifications: the caller's verify key, 8 hex digits of its SHA-256
    std::string user;    // account events, and verifications by user name
    std::string device;  // bindings: the device fields the token sent
    std::string platform;
    std::string model;
    std::string version;
};

}  // namespace zel::server
