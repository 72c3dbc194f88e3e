#pragma once
// Who sent a request, and over which scheme, when a TLS terminator or a balancer stands between
// the client and the service: only a peer in trusted_proxies may say so, through
// X-Forwarded-For and X-Forwarded-Proto. From any other peer both headers are ignored, so a
// client cannot pick its own address (to dodge daily_cap_client) or scheme.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace zel::server {

class TrustedProxies {
public:
    // Addresses and networks ("127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8") separated by commas
    // or blanks; "" trusts no one. An entry that is neither is an error naming it.
    static Result<TrustedProxies> parse(std::string_view list);

    // True when `address` (an IPv4 or IPv6 address text, an IPv4-mapped IPv6 one included) lies
    // in one of the networks.
    bool contains(std::string_view address) const;
    bool empty() const { return networks_.empty(); }

private:
    struct Network {
        std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
        int prefix = 0;                        // of the 128 bits
    };
    std::vector<Network> networks_;
};

struct RequestOrigin {
    // "http" or "https"; "" when a trusted proxy named another scheme (nothing can be checked).
    std::string scheme;
    std::string clientAddress;  // the address the limits count
};

// The origin of a request that came from `peer` with these headers' values (every header of
// each name, in order). From an untrusted peer: "http" and the peer. From a trusted one: the
// scheme of the last X-Forwarded-Proto value ("http" without one), and the right-most address of
// X-Forwarded-For that is not itself a trusted proxy, walking from the peer leftwards (each
// trusted proxy appends the address it was reached from); a value that is no address ends the
// walk at the hop that wrote it.
RequestOrigin requestOrigin(const TrustedProxies& trusted, std::string_view peer,
                            const std::vector<std::string_view>& forwardedFor,
                            const std::vector<std::string_view>& forwardedProto);

}  // namespace zel::server
