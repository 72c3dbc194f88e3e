#pragma once
// The check of a signed request, short of the replay cache: the URL text is rebuilt as the
// client formed it (scheme + "://" + Host + the raw target, the scheme "http" unless a trusted
// proxy said "https"), the timestamp must lie inside the window around the service's clock, and
// the signature must match in constant time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel::server {

enum class AuthFailure {
    None,
    NotAscii,        // a byte outside printable ASCII in the target or the Host header
    MissingHeaders,  // not exactly one Host, one "TimeStamp" and one "sign"
    BadTimestamp,    // not a decimal timestamp in canonical form
    StaleTimestamp,  // outside the window
    BadSignature,
    Replayed,       // set by the caller when the replay cache has seen the signature
    UnknownScheme,  // a trusted proxy forwarded a scheme other than http and https
};
const char* toString(AuthFailure failure);

struct SignedInput {
    std::vector<std::string_view> hosts;       // every Host header as sent
    std::string_view target;                   // the raw request target
    std::vector<std::string_view> timestamps;  // every "TimeStamp" header
    std::vector<std::string_view> signs;       // every "sign" header
    std::string_view scheme = "http";          // the client's (RequestOrigin::scheme)
};

struct AuthResult {
    AuthFailure failure = AuthFailure::None;
    std::string sign;          // the accepted signature, for the replay cache
    std::int64_t expires = 0;  // the last second at which its timestamp stays inside the window
    explicit operator bool() const { return failure == AuthFailure::None; }
};

AuthResult checkSignature(const SignedInput& input, std::string_view signingPrefix,
                          std::int64_t now, std::int64_t windowSeconds);

}  // namespace zel::server
