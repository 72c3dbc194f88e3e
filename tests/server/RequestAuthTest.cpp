// The signature check: URL text rebuilt from Host and the raw target, the timestamp window,
// the constant-time comparison.
#include "server/RequestAuth.h"

#include <gtest/gtest.h>

namespace zel::server {
namespace {

// Checks request signatures against digests computed outside the program, so the hashing and the
// URL rebuilding are both put to the test. A table row becomes a SignedInput, goes through
// checkSignature with a fixed clock, and yields either a failure reason or the accepted signature
// with its expiry. Rows that break one thing keep the rest valid where they can, so the reason
// names the step that refused. Two separate tests cover a repeated Host header and a different
// prefix.
constexpr std::int64_t kStamp = 1797592800;
// Applies in both directions: a stamp may lie up to 300 s behind or ahead of the clock.
constexpr std::int64_t kWindow = 300;
// Goes first into the hashed text, before the stamp and the URL.
const std::string kPrefix = "zel-sign:";
// md5 of "zel-sign:1797592800" + the URL text, computed with python3 hashlib.md5.
const std::string kSign =
    "bafec70f5fabd587963a1c12b00ba177";  // http://127.0.0.1:8080/v2/Activation/abc
// Same stamp and path as kSign; the host alone changes the digest, since the URL is rebuilt from
// the Host header.
const std::string kSignLocalhost = "fc10a25a83388bc3b246006b46b23221";  // http://localhost:8080/...
// The escape is hashed as sent, so ab%63 and abc have different signatures although they decode to
// the same path.
const std::string kSignEscaped = "80ad03432dbd759610267bcf8dbc8ff2";    // .../ab%63
// A correct signature for the largest stamp, so that the row using it can be refused for its age
// alone.
const std::string kSignMaxStamp = "b89cdcad4fd0f16cf32b3488ba4fe69e";   // stamp 2^64-1

// Stamps and signatures are lists because a header can be absent or repeated, and both must be
// told from a single value. An empty host stands for no Host header.
struct AuthCase {
    const char* name;
    std::string host;
    std::string target;
    std::vector<std::string> stamps;
    std::vector<std::string> signs;
    std::int64_t now;
    AuthFailure expected;
};

// Must stay above kCases: objects in one source file are initialised from top to bottom, and the
// table copies this text.
const std::string kStampText = std::to_string(kStamp);

// The rows also fix the order of checks. Malformed stamps and non-ASCII targets carry a signature
// that does not fit them, yet expect BadTimestamp and NotAscii, so those checks come before the
// comparison. A stamp is plain decimal that fits 64 unsigned bits: 18446744073709551615 parses and
// is stale, one more is BadTimestamp. An age of 300 s passes and 301 s is stale.
const AuthCase kCases[] = {
    {"Valid",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText},
     {kSign},
     kStamp,
     AuthFailure::None},
    {"ValidOtherHost",
     "localhost:8080",
     "/v2/Activation/abc",
     {kStampText},
     {kSignLocalhost},
     kStamp,
     AuthFailure::None},
    {"EscapeSignedAsSent",
     "127.0.0.1:8080",
     "/v2/Activation/ab%63",
     {kStampText},
     {kSignEscaped},
     kStamp,
     AuthFailure::None},
    {"EscapedTargetNotSameAsDecoded",
     "127.0.0.1:8080",
     "/v2/Activation/ab%63",
     {kStampText},
     {kSign},
     kStamp,
     AuthFailure::BadSignature},
    {"HostChanged",
     "127.0.0.1:8081",
     "/v2/Activation/abc",
     {kStampText},
     {kSign},
     kStamp,
     AuthFailure::BadSignature},
    {"TargetTampered",
     "127.0.0.1:8080",
     "/v2/Activation/abd",
     {kStampText},
     {kSign},
     kStamp,
     AuthFailure::BadSignature},
    {"SignUppercase",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText},
     {"BAFEC70F5FABD587963A1C12B00BA177"},
     kStamp,
     AuthFailure::BadSignature},
    {"SignTruncated",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText},
     {kSign.substr(0, 31)},
     kStamp,
     AuthFailure::BadSignature},
    {"StampOtherSecond",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {std::to_string(kStamp + 1)},
     {kSign},
     kStamp,
     AuthFailure::BadSignature},
    {"WindowEdgePast",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText},
     {kSign},
     kStamp + kWindow,
     AuthFailure::None},
    {"WindowEdgeFuture",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText},
     {kSign},
     kStamp - kWindow,
     AuthFailure::None},
    {"StalePast",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText},
     {kSign},
     kStamp + kWindow + 1,
     AuthFailure::StaleTimestamp},
    {"StaleFuture",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText},
     {kSign},
     kStamp - kWindow - 1,
     AuthFailure::StaleTimestamp},
    {"MaxStampDoesNotWrap",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {"18446744073709551615"},
     {kSignMaxStamp},
     kStamp,
     AuthFailure::StaleTimestamp},
    {"StampOverflow",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {"18446744073709551616"},
     {kSign},
     kStamp,
     AuthFailure::BadTimestamp},
    {"StampLeadingZero",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {"0" + kStampText},
     {kSign},
     kStamp,
     AuthFailure::BadTimestamp},
    {"StampSign",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {"+" + kStampText},
     {kSign},
     kStamp,
     AuthFailure::BadTimestamp},
    {"StampFraction",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText + ".5"},
     {kSign},
     kStamp,
     AuthFailure::BadTimestamp},
    {"StampEmpty",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {""},
     {kSign},
     kStamp,
     AuthFailure::BadTimestamp},
    {"NoStamp",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {},
     {kSign},
     kStamp,
     AuthFailure::MissingHeaders},
    {"TwoSigns",
     "127.0.0.1:8080",
     "/v2/Activation/abc",
     {kStampText},
     {kSign, kSign},
     kStamp,
     AuthFailure::MissingHeaders},
    {"NoHost",
     "",
     "/v2/Activation/abc",
     {kStampText},
     {kSign},
     kStamp,
     AuthFailure::MissingHeaders},
    {"NonAsciiTarget",
     "127.0.0.1:8080",
     "/v2/Activation/\xe6\x89\x8b",
     {kStampText},
     {kSign},
     kStamp,
     AuthFailure::NotAscii},
    {"BlankInTarget",
     "127.0.0.1:8080",
     "/v2/Activation/a c",
     {kStampText},
     {kSign},
     kStamp,
     AuthFailure::NotAscii},
    {"ControlInHost",
     "127.0.0.1:8080\r",
     "/v2/Activation/abc",
     {kStampText},
     {kSign},
     kStamp,
     AuthFailure::NotAscii},
};

class RequestAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(RequestAuthTest, Checks) {
    const auto& c = GetParam();
    SignedInput input{{}, c.target, {}, {}};
    // Leaves the list empty for NoHost, rather than adding one empty value, so the row tests a
    // missing header.
    if (!c.host.empty()) {
        input.hosts.emplace_back(c.host);
    }
    for (const auto& s : c.stamps) {
        input.timestamps.emplace_back(s);
    }
    for (const auto& s : c.signs) {
        input.signs.emplace_back(s);
    }
    // The clock is an argument, which lets rows stand exactly on the window's edges.
    const AuthResult result = checkSignature(input, kPrefix, c.now, kWindow);
    EXPECT_EQ(result.failure, c.expected) << toString(result.failure);
    if (c.expected == AuthFailure::None) {
        // A successful result hands back the signature that was sent, here the single entry of the
        // row.
        EXPECT_EQ(result.sign, c.signs.front());
        // The expiry counts from the stamp, not from the clock: at WindowEdgePast it equals now,
        // at WindowEdgeFuture it lies 600 s ahead. It is the last second at which this signature
        // passes the window.
        EXPECT_EQ(result.expires, kStamp + kWindow);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestAuthTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RequestAuthPrefixTest, RepeatedHostRefused) {
    // The attack: a second Host header was accepted; which one the signature covered was the
    // reader's guess.
    SignedInput input{
        {"127.0.0.1:8080", "127.0.0.1:8080"}, "/v2/Activation/abc", {kStampText}, {kSign}};
    // The two hosts are equal and the signature fits them, so the repetition itself is the reason
    // for refusal.
    EXPECT_EQ(checkSignature(input, kPrefix, kStamp, kWindow).failure, AuthFailure::MissingHeaders);
    // Here the matching host comes second; neither position may be picked.
    input.hosts = {"evil.example", "127.0.0.1:8080"};
    EXPECT_EQ(checkSignature(input, kPrefix, kStamp, kWindow).failure, AuthFailure::MissingHeaders);
}

// The scheme the client used is signed with the rest: a request signed for https is refused as
// http and the other way round, so a proxy's word on the scheme cannot be left out.
TEST(RequestAuthSchemeTest, TheSchemeIsPartOfTheUrlChecked) {
    // md5 of "zel-sign:1797592800https://127.0.0.1:8080/v2/Activation/abc", python3 hashlib.
    const std::string signHttps = "0f55d95682e1531184dabd2bba1caf1d";
    struct Row {
        std::string_view scheme;
        std::string sign;
        AuthFailure expected;
    };
    const Row rows[] = {
        {"https", signHttps, AuthFailure::None},
        {"http", kSign, AuthFailure::None},
        {"http", signHttps, AuthFailure::BadSignature},
        {"https", kSign, AuthFailure::BadSignature},
        {"", signHttps, AuthFailure::UnknownScheme},
        {"ftp", signHttps, AuthFailure::UnknownScheme},
    };
    for (const Row& row : rows) {
        SignedInput input{{"127.0.0.1:8080"}, "/v2/Activation/abc", {kStampText}, {row.sign}};
        input.scheme = row.scheme;
        EXPECT_EQ(checkSignature(input, kPrefix, kStamp, kWindow).failure, row.expected)
            << "'" << row.scheme << "' " << row.sign;
    }
}

// Everything but one letter of the prefix is valid, which shows that the prefix passed in takes
// part in the hash and is not ignored.
TEST(RequestAuthPrefixTest, OtherPrefixRefused) {
    SignedInput input{{"127.0.0.1:8080"}, "/v2/Activation/abc", {kStampText}, {kSign}};
    EXPECT_EQ(checkSignature(input, "zel-sigX:", kStamp, kWindow).failure,
              AuthFailure::BadSignature);
}

}  // namespace
}  // namespace zel::server
