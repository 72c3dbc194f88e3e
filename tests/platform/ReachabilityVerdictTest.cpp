// The reachability verdict over flag bits, and the host names the Linux backend accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/Reachability.h"

namespace zel {
namespace {

// One input pair for `isReachableVerdict` and the answer expected. `name` also ends the test's
// name, so it must be unique and made of letters and digits.
struct VerdictRow {
    const char* name;
    std::uint32_t flags;
    bool allowCellular;
    bool reachable;
};

// Flags that must not sway the verdict, 0x30038 together. The table tries them with kReachable,
// expecting true, and without it, expecting false.
constexpr std::uint32_t kIgnored = kInterventionRequired | kConnectionOnTraffic |
                                   kConnectionOnDemand | kIsLocalAddress | kIsDirect;
// The other eight named flags without kReachable, 0x7003D together: however many are set, the
// verdict must stay false.
constexpr std::uint32_t kEverything = kTransientConnection | kConnectionRequired |
                                      kConnectionOnTraffic | kInterventionRequired |
                                      kConnectionOnDemand | kIsLocalAddress | kIsDirect | kIsWWAN;

// Rows: the monitor's verdict rules (Reachable set; ConnectionRequired and TransientConnection
// not both set; a cellular route only when cellular routes are allowed; no other flag counts),
// with the bit values of the platform's reachability flags (0x1, 0x2, 0x4, ..., 0x40000).
const VerdictRow kVerdicts[] = {
    {"Nothing", 0, true, false},
    {"ReachableAlone", kReachable, true, true},
    {"ReachableOverCellular", kReachable | kIsWWAN, true, true},
    {"CellularNotAllowed", kReachable | kIsWWAN, false, false},
    {"WiFiWhenCellularNotAllowed", kReachable, false, true},
    {"ConnectionRequiredAlone", kReachable | kConnectionRequired, true, true},
    {"TransientAlone", kReachable | kTransientConnection, true, true},
    {"ConnectionRequiredAndTransient", kReachable | kConnectionRequired | kTransientConnection,
     true, false},
    {"DialledCellular", kReachable | kConnectionRequired | kTransientConnection | kIsWWAN, true,
     false},
    {"EverythingButReachable", kEverything, true, false},
    {"EverythingButReachableNoCellular", kEverything, false, false},
    {"IgnoredFlagsWithReachable", kReachable | kIgnored, true, true},
    {"IgnoredFlagsWithoutReachable", kIgnored, true, false},
    {"InterventionRequired", kReachable | kInterventionRequired, true, true},
    {"ConnectionOnTrafficAndDemand", kReachable | kConnectionOnTraffic | kConnectionOnDemand, true,
     true},
    {"LocalAndDirect", kReachable | kIsLocalAddress | kIsDirect, true, true},
    {"UnknownHighBits", kReachable | 0x80000000u | 0x00100000u, true, true},
    {"UnknownHighBitsOnly", 0x80000000u | 0x00100000u, true, false},
};

void PrintTo(const VerdictRow& row, std::ostream* out) {
    *out << row.name;
}

class ReachabilityVerdict : public ::testing::TestWithParam<VerdictRow> {};

// Flags and the cellular permission are the only inputs, so no network is needed. For example,
// 0x40002 (reachable, cellular) gives true when cellular is allowed and false when not, while
// 0x40007 adds both connection bits and gives false even when it is allowed.
TEST_P(ReachabilityVerdict, FollowsTheRules) {
    const VerdictRow& row = GetParam();
    // `std::hex` stays in force for the rest of the message, but a bool reads 0 or 1 in either
    // base.
    EXPECT_EQ(isReachableVerdict(row.flags, row.allowCellular), row.reachable)
        << "flags 0x" << std::hex << row.flags << " allowCellular " << row.allowCellular;
}

INSTANTIATE_TEST_SUITE_P(Table, ReachabilityVerdict, ::testing::ValuesIn(kVerdicts),
                         [](const auto& row) { return std::string(row.param.name); });

// The verdict table is written with the constants' names, so it could still pass if a bit moved;
// this test pins the numbers themselves.
TEST(ReachabilityFlags, BitValues) {
    // The values the verdict is written against (the platform's published flag bits).
    EXPECT_EQ(kTransientConnection, 0x1u);
    EXPECT_EQ(kReachable, 0x2u);
    EXPECT_EQ(kConnectionRequired, 0x4u);
    EXPECT_EQ(kConnectionOnTraffic, 0x8u);
    EXPECT_EQ(kInterventionRequired, 0x10u);
    EXPECT_EQ(kConnectionOnDemand, 0x20u);
    // The values jump here from 0x20 to 0x10000, so a new flag cannot be numbered by simply
    // carrying on the sequence.
    EXPECT_EQ(kIsLocalAddress, 0x10000u);
    EXPECT_EQ(kIsDirect, 0x20000u);
    EXPECT_EQ(kIsWWAN, 0x40000u);
}

// One host name and whether `create` must take it. Many rows come in pairs around a limit, such as
// labels of 63 and 64 bytes.
struct HostRow {
    const char* name;
    // A std::string, not a C string, because the NulByte row holds 11 bytes with a zero after
    // "zel"; cut off there, it would become a plain valid label.
    std::string host;
    bool accepted;
};

// Builds labels of an exact length. In the TooLong row one more "d" makes the last label 62 bytes,
// still a legal label, so it is the total of 254 that gets the name refused. The trailing dot in
// LongestWithTrailingDot also makes 254 bytes, yet is accepted, since the final dot does not count
// towards the limit.
std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes: the longest name a resolver takes.
const std::string kLongest =
    repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." + repeat('d', 61);

// Rows: the limits of host names (RFC 1035 section 2.3.4: 63-byte labels, 255-byte wire form,
// so 253 text bytes), plus the alphabet this backend documents.
const HostRow kHosts[] = {
    {"Name", "zel.example.net", true},
    {"SingleLabel", "localhost", true},
    {"TrailingDot", "zel.example.net.", true},
    {"Ipv4Literal", "198.51.100.7", true},
    {"Ipv6Literal", "2001:db8::1", true},
    {"Ipv6LiteralWithZone", "fe80::1%eth0", true},
    {"Underscore", "_srv.example", true},
    {"Longest", kLongest, true},
    {"LongestWithTrailingDot", kLongest + ".", true},
    {"Label63", repeat('x', 63) + ".example", true},
    {"Empty", "", false},
    {"DotOnly", ".", false},
    {"TooLong", kLongest + "d", false},
    {"Label64", repeat('x', 64) + ".example", false},
    {"EmptyLabel", "zel..example", false},
    {"LeadingDot", ".zel.example", false},
    {"TwoTrailingDots", "zel.example..", false},
    {"Blank", "zel example", false},
    {"Tab", "zel\texample", false},
    {"Newline", "zel.example\n", false},
    {"NulByte", std::string("zel\0example", 11), false},
    {"Slash", "zel.example/path", false},
    {"Scheme", "http://zel.example", false},
    {"Bracketed", "[2001:db8::1]", false},
    {"At", "user@zel.example", false},
    {"Utf8", "z\xc3\xa9l.example", false},
    {"HighByte", "zel\xff.example", false},
};

void PrintTo(const HostRow& row, std::ostream* out) {
    *out << row.name;
}

class ReachabilityHostName : public ::testing::TestWithParam<HostRow> {};

// A name is judged by its form, not by a lookup: "_srv.example" is accepted although the reserved
// domain "example" has no such host. Refusal is a null monitor, so callers must test the result
// before using it.
TEST_P(ReachabilityHostName, CreateAcceptsOnlyResolvableNames) {
    const HostRow& row = GetParam();
    auto backend = makeNetlinkReachabilityBackend();
    auto monitor = backend->create(row.host);
    // Gives the length instead of the text, since some rows hold control bytes, a zero byte or
    // invalid UTF-8 that would garble the output.
    EXPECT_EQ(monitor != nullptr, row.accepted) << "host of " << row.host.size() << " bytes";
    if (monitor) {
        // A created monitor allows cellular routes from the start.
        EXPECT_TRUE(monitor->allowCellular);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReachabilityHostName, ::testing::ValuesIn(kHosts),
                         [](const auto& row) { return std::string(row.param.name); });

// The flag query has no null to return, so a refused name gives 0, which the verdict reads as
// unreachable. The 64-byte label is one byte over the limit.
TEST(ReachabilityHostName, RefusedNameHasNoFlags) {
    EXPECT_EQ(currentReachabilityFlags(""), 0u);
    EXPECT_EQ(currentReachabilityFlags(repeat('x', 64)), 0u);
}

}  // namespace
}  // namespace zel
