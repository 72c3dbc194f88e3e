/*
 * Turns the trusted_proxies setting into a list of networks and works out from the peer and its
 * forwarding headers which client address and scheme a request counts under. Address texts are
 * reduced to 16 bytes, IPv4 in its IPv4-mapped form, so one bitwise prefix comparison serves both
 * families. The parsed networks are the only state, filled by parse and read by contains.
 * requestOrigin asks contains about the peer before it reads a header, then again about each
 * forwarded hop it accepts.
 */
#include "server/TrustedProxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zel::server {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// A text of blanks alone must return early: substr throws when it starts at npos.
std::string_view trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The 16 bytes of an address text, IPv4 as IPv4-mapped IPv6; std::nullopt for anything else.
std::optional<Bytes> addressBytes(std::string_view text) {
    // The strict bound leaves room for the terminating zero inet_pton needs, since a string_view
    // need not have one.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    Bytes bytes{};
    in_addr v4{};
    if (::inet_pton(AF_INET, buffer, &v4) == 1) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

// Ten zero bytes, then ff ff: the layout addressBytes gives IPv4.
bool isMappedV4(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           bytes[10] == 0xff && bytes[11] == 0xff;
}

// One text per address, whichever way it was written: the limits count it once.
std::string canonicalText(const Bytes& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (isMappedV4(bytes)) {
        ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    }
    return text;
}

// An X-Forwarded-For entry: an address, "[v6]" or "[v6]:port", or "v4:port".
std::optional<Bytes> forwardedAddress(std::string_view entry) {
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        return close == std::string_view::npos ? std::nullopt
                                               : addressBytes(entry.substr(1, close - 1));
    }
    // The whole entry is tried first because a bare IPv6 address is full of colons. Only then is a
    // single colon taken as the start of a port, which is dropped.
    if (auto bytes = addressBytes(entry)) {
        return bytes;
    }
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        return addressBytes(entry.substr(0, colon));
    }
    return std::nullopt;
}

// The entries of every header value, in order: "a, b" and a second header "c" give a, b, c.
std::vector<std::string_view> entriesOf(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> entries;
    for (std::string_view value : values) {
        while (true) {
            const auto comma = value.find(',');
            // Empty items are kept: "a,,b" gives a, "" and b, and in X-Forwarded-For the empty one
            // ends the walk in requestOrigin. The entries are views into the caller's header
            // values.
            entries.push_back(trim(value.substr(0, comma)));
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    }
    return entries;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
    TrustedProxies trusted;
    std::size_t at = 0;
    while (at < list.size()) {
        const auto begin = list.find_first_not_of(" \t,", at);
        if (begin == std::string_view::npos) {
            break;
        }
        auto end = list.find_first_of(" \t,", begin);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        at = end;
        const std::string_view entry = list.substr(begin, end - begin);
        const auto slash = entry.find('/');
        const auto bytes = addressBytes(entry.substr(0, slash));
        auto bad = [&] {
            return Result<TrustedProxies>::failure(
                Errc::BadSetting, "setting trusted_proxies: '" + std::string(entry) +
                                      "' is not an address or address/prefix length");
        };
        if (!bytes) {
            return bad();
        }
        // An entry written with a colon counts its prefix over 128 bits even when its address is
        // IPv4-mapped; a dotted one counts over 32.
        const bool v4 = isMappedV4(*bytes) && entry.find(':') == std::string_view::npos;
        int prefix = 128;
        if (slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            // At most three digits, so stoi can neither throw nor overflow.
            if (digits.empty() || digits.size() > 3 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos) {
                return bad();
            }
            const int length = std::stoi(std::string(digits));
            if (length > (v4 ? 32 : 128)) {
                return bad();
            }
            prefix = v4 ? 96 + length : length;
        }
        Network network{*bytes, prefix};
        // The host bits are not part of the network: 10.1.2.3/8 is 10.0.0.0/8.
        for (int bit = prefix; bit < 128; ++bit) {
            // Bits count from the top of each byte: bit 104 is the 0x80 bit of byte 13.
            network.bytes[static_cast<std::size_t>(bit / 8)] &=
                static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
        }
        trusted.networks_.push_back(network);
    }
    return trusted;
}

bool TrustedProxies::contains(std::string_view address) const {
    // A text that is no address is in no network, so such a peer is untrusted.
    const auto bytes = addressBytes(address);
    if (!bytes) {
        return false;
    }
    return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
        for (int bit = 0; bit < network.prefix; ++bit) {
            const auto byte = static_cast<std::size_t>(bit / 8);
            const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
            if (((*bytes)[byte] & mask) != (network.bytes[byte] & mask)) {
                return false;
            }
        }
        return true;
    });
}

RequestOrigin requestOrigin(const TrustedProxies& trusted, std::string_view peer,
                            const std::vector<std::string_view>& forwardedFor,
                            const std::vector<std::string_view>& forwardedProto) {
    RequestOrigin origin{"http", std::string(peer)};
    if (!trusted.contains(peer)) {
        return origin;
    }
    const std::vector<std::string_view> protos = entriesOf(forwardedProto);
    if (!protos.empty()) {
        // The nearest proxy's word: the one that spoke to the client last.
        const std::string scheme = lowerCase(protos.back());
        origin.scheme = scheme == "http" || scheme == "https" ? scheme : std::string();
    }
    const std::vector<std::string_view> hops = entriesOf(forwardedFor);
    // With "X, C, P" and only P trusted, P is accepted, C becomes the client and ends the walk,
    // and X, which the client could have sent itself, is never read.
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        const auto bytes = forwardedAddress(*hop);
        if (!bytes) {
            break;  // the hop on its right wrote it; that one is what is known
        }
        // Set before the trust check, so when every hop is trusted the left-most one remains.
        // Without any usable hop the peer stays.
        origin.clientAddress = canonicalText(*bytes);
        if (!trusted.contains(origin.clientAddress)) {
            break;
        }
    }
    return origin;
}

}  // namespace zel::server
