// Whose X-Forwarded-For and X-Forwarded-Proto are believed, and what they give: the networks of
// trusted_proxies, and the origin of a request walked from its peer leftwards.
#include "server/TrustedProxies.h"

#include <gtest/gtest.h>

namespace zel::server {
namespace {

// Checks which peers a trusted_proxies list covers and how requestOrigin uses it to find a
// request's client and scheme. This helper parses a list that is meant to be valid; if it isn't,
// the failure is recorded and an empty set returned, so the test runs on. The tests go from
// matching single addresses, through entries that parse must refuse, to whole header chains.
TrustedProxies trusting(std::string_view list) {
    auto parsed = TrustedProxies::parse(list);
    EXPECT_TRUE(parsed) << list << ": " << parsed.error();
    return parsed ? std::move(parsed).value() : TrustedProxies{};
}

TEST(TrustedProxiesTest, AddressesAndNetworksOfBothFamilies) {
    const TrustedProxies trusted =
        trusting("127.0.0.1, 10.1.2.3/8\t192.0.2.128/25,,2001:db8::/32 ::1");
    struct Row {
        const char* address;
        bool trusted;
    };
    const Row rows[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"::ffff:127.0.0.1", true},  // an IPv4 peer on an IPv6 socket
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.1", false},
        {"192.0.2.128", true},
        {"192.0.2.255", true},
        {"192.0.2.127", false},
        {"2001:db8:ffff::1", true},
        {"2001:db9::1", false},
        {"::1", true},
        {"::2", false},
        {"", false},
        {"localhost", false},
        {"10.0.0.1:80", false},  // a peer is an address, never with a port
    };
    for (const Row& row : rows) {
        EXPECT_EQ(trusted.contains(row.address), row.trusted) << row.address;
    }
    EXPECT_TRUE(trusting("").empty());
    EXPECT_FALSE(trusting("").contains("127.0.0.1")) << "no one is trusted by default";
    EXPECT_TRUE(trusting("0.0.0.0/0").contains("203.0.113.9"));
    EXPECT_FALSE(trusting("0.0.0.0/0").contains("2001:db8::1")) << "an IPv4 network holds IPv4";
}

TEST(TrustedProxiesTest, AnEntryThatIsNoNetworkIsNamed) {
    for (const char* entry :
         {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/-1",
          "300.1.1.1", "10.0.0.1:8080", "10.0.0.0/8/8", "fe80::1%eth0"}) {
        // The valid address in front shows that one bad entry refuses the whole list, and that the
        // message names that entry and not the first. Prefixes end at 32 for IPv4 and 128 for
        // IPv6.
        const auto parsed = TrustedProxies::parse(std::string("127.0.0.1, ") + entry);
        ASSERT_FALSE(parsed) << entry;
        EXPECT_EQ(parsed.code(), Errc::BadSetting);
        EXPECT_EQ(parsed.error(), std::string("setting trusted_proxies: '") + entry +
                                      "' is not an address or address/prefix length");
    }
}

TEST(TrustedProxiesTest, TheOriginIsTakenOnlyFromTrustedHops) {
    // The balancer 10.0.0.5 and an inner proxy 10.0.0.6 are trusted; nobody else.
    const TrustedProxies trusted = trusting("10.0.0.0/24");
    struct Row {
        const char* name;
        const char* peer;
        // One element per header line, each of which may hold a comma-separated list. Lines count
        // in order, so the last entry of the last line is the nearest hop.
        std::vector<std::string_view> forwardedFor;
        std::vector<std::string_view> forwardedProto;
        const char* scheme;
        const char* client;
    };
    const Row rows[] = {
        {"a stranger's headers are ignored",
         "198.51.100.7",
         {"203.0.113.1"},
         {"https"},
         "http",
         "198.51.100.7"},
        {"a proxy without headers is the client", "10.0.0.5", {}, {}, "http", "10.0.0.5"},
        {"the address the proxy appended",
         "10.0.0.5",
         {"203.0.113.1"},
         {"https"},
         "https",
         "203.0.113.1"},
        {"what the client wrote itself is left of it",
         "10.0.0.5",
         {"6.6.6.6, 7.7.7.7", "203.0.113.1"},
         {"https"},
         "https",
         "203.0.113.1"},
        {"trusted hops are walked past",
         "10.0.0.5",
         {"6.6.6.6, 203.0.113.1, 10.0.0.6"},
         {},
         "http",
         "203.0.113.1"},
        {"all trusted: the left-most", "10.0.0.5", {"10.0.0.7, 10.0.0.6"}, {}, "http", "10.0.0.7"},
        {"no address: the hop that wrote it",
         "10.0.0.5",
         {"203.0.113.1, unknown, 10.0.0.6"},
         {},
         "http",
         "10.0.0.6"},
        {"an empty value: the peer", "10.0.0.5", {""}, {}, "http", "10.0.0.5"},
        {"bracketed IPv6 with a port",
         "10.0.0.5",
         {"[2001:DB8::7]:4711"},
         {},
         "http",
         "2001:db8::7"},
        {"IPv4 with a port", "10.0.0.5", {"203.0.113.1:4711"}, {}, "http", "203.0.113.1"},
        {"one spelling per address", "10.0.0.5", {"::ffff:203.0.113.1"}, {}, "http", "203.0.113.1"},
        {"the nearest proxy's scheme", "10.0.0.5", {}, {"https", "http"}, "http", "10.0.0.5"},
        {"a list's last scheme", "10.0.0.5", {}, {"http, HTTPS"}, "https", "10.0.0.5"},
        {"another scheme is none", "10.0.0.5", {}, {"wss"}, "", "10.0.0.5"},
    };
    for (const Row& row : rows) {
        const RequestOrigin origin =
            requestOrigin(trusted, row.peer, row.forwardedFor, row.forwardedProto);
        // Only the last scheme counts, compared without regard to case. It is http when the header
        // is absent or the peer isn't trusted, and empty when the value is neither http nor https.
        EXPECT_EQ(origin.scheme, row.scheme) << row.name;
        EXPECT_EQ(origin.clientAddress, row.client) << row.name;
    }
}

}  // namespace
}  // namespace zel::server
