/*
 * Pins the two values that sign a request: the timestamp text and the MD5 hex text over prefix,
 * timestamp and URL. signingTimestamp is checked alone first, and the signature test then requires
 * signRequest to report that same text. The remaining tests vary one input at a time to show that
 * the fraction of a second has no effect, while changing or removing a URL character does.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "wire/Signing.h"

namespace zel {
namespace {

constexpr double kNow = 1766059200.0;  // 2025-12-18 12:00:00 UTC
// The last path segment is already in its path form and is signed as written. Writing its first
// minus as %2D gives another signature, so the URL signed has to match the URL sent character for
// character.
const std::string kUrl = "http://127.0.0.1:8080/v2/Activation/PN6F-tFke9e-0Myjoc$$5Q==";

struct TimestampCase {
    const char* name;
    friend void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.name; }
    double now;
    // Wider than the 32-bit offsets it carries, so the sum has room: 1766059200 + 2147483647 =
    // 3913542847 would overflow a signed 32-bit value.
    std::int64_t offset;
    const char* timestamp;
};

class SigningTimestamp : public ::testing::TestWithParam<TimestampCase> {};

// The clock value is cut, not rounded: kNow + 0.999 with offset -1 gives 1766059199. A sum below
// zero wraps as unsigned 64-bit, so 10 - 30 = -20 prints as 2^64 - 20.
TEST_P(SigningTimestamp, Text) {
    EXPECT_EQ(signingTimestamp(GetParam().now, GetParam().offset), GetParam().timestamp);
}

// Negative sums print as "%llu" of their two's complement (python3: 2**64 + sum).
INSTANTIATE_TEST_SUITE_P(
    Table, SigningTimestamp,
    ::testing::Values(TimestampCase{"NoOffset", kNow, 0, "1766059200"},
                      TimestampCase{"Behind30", kNow, -30, "1766059170"},
                      TimestampCase{"Ahead30", kNow, 30, "1766059230"},
                      TimestampCase{"FractionIsDropped", kNow + 1.9, 0, "1766059201"},
                      TimestampCase{"FractionThenOffset", kNow + 0.999, -1, "1766059199"},
                      TimestampCase{"Int32MinWidened", kNow,
                                    std::numeric_limits<std::int32_t>::min(),
                                    "18446744073328127168"},
                      TimestampCase{"Int32MaxWidened", kNow,
                                    std::numeric_limits<std::int32_t>::max(), "3913542847"},
                      TimestampCase{"BelowZeroWraps", 10.0, -30, "18446744073709551596"},
                      TimestampCase{"Epoch", 0.0, 0, "0"},
                      // A clock value no clock shows is still defined: NaN as 0, +inf saturated.
                      TimestampCase{"NaNIsZero", std::numeric_limits<double>::quiet_NaN(), 5, "5"},
                      TimestampCase{"InfinitySaturates", std::numeric_limits<double>::infinity(), 0,
                                    "9223372036854775807"}),
    [](const auto& row) { return std::string(row.param.name); });

struct SignCase {
    const char* name;
    friend void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }
    std::string prefix;
    double now;
    std::int64_t offset;
    std::string url;
    const char* sign;
};

class SigningKnown : public ::testing::TestWithParam<SignCase> {};

TEST_P(SigningKnown, Sign) {
    const auto& c = GetParam();
    const RequestSignature signature = signRequest(c.url, c.now, c.offset, c.prefix);
    // The timestamp is returned with the signature because whoever checks the signature needs the
    // very text that was hashed.
    EXPECT_EQ(signature.timestamp, signingTimestamp(c.now, c.offset));
    EXPECT_EQ(signature.sign, c.sign);
}

// Computed with python3: hashlib.md5((prefix + timestamp + url).encode()).hexdigest()
INSTANTIATE_TEST_SUITE_P(
    Python, SigningKnown,
    ::testing::Values(
        SignCase{"Activation", "zel-sign:", kNow, 0, kUrl, "a9cd2b452d917e43604a3979c86ac04c"},
        SignCase{"WithQuery", "zel-sign:", kNow, 0,
                 kUrl + ",123456/?device=ios&platform=ios&model=x&version=1",
                 "4a700abecf1c65e8b271703c0942ebdf"},
        SignCase{"OffsetMinus30", "zel-sign:", kNow, -30, kUrl, "b18703a32967f66c73c26508586ab4f2"},
        SignCase{"OneSecondLater", "zel-sign:", kNow + 1, 0, kUrl,
                 "6897dea67382b288328e9b5e71acc1a8"},
        SignCase{"PercentEscapedDiffers", "zel-sign:", kNow, 0,
                 "http://127.0.0.1:8080/v2/Activation/PN6F%2DtFke9e-0Myjoc$$5Q==",
                 "75e608bd4b6e2c844b8d87bdc5c04d63"},
        SignCase{"OtherPrefix", "other-pre", kNow, 0, kUrl, "20b9e1ef3da0bfe589192a20614dd80a"},
        SignCase{"Utf8Url", "zel-sign:", kNow, 0, "http://h/\xe6\x89\x8b\xe6\x9c\xba",
                 "da579cc5f7ea90dbdf16ef7d9b8b46e4"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Signing, SameSecondSameValuesAndEveryUrlCharacterCounts) {
    const auto a = signRequest(kUrl, kNow + 0.1, 0, "zel-sign:");
    const auto b = signRequest(kUrl, kNow + 0.9, 0, "zel-sign:");
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.sign, b.sign);
    for (std::size_t i = 0; i < kUrl.size(); ++i) {
        std::string changed = kUrl;
        // Picks a different letter if the character is already x, so the changed URL can't equal
        // the original.
        changed[i] = changed[i] == 'x' ? 'y' : 'x';
        // Signed at kNow while a used kNow + 0.1; both fall in the same second, so the URL is the
        // sole difference.
        EXPECT_NE(signRequest(changed, kNow, 0, "zel-sign:").sign, a.sign) << i;
        std::string shorter = kUrl;
        shorter.erase(i, 1);
        EXPECT_NE(signRequest(shorter, kNow, 0, "zel-sign:").sign, a.sign) << i;
    }
    // Appending is tried separately, since the loop replaces and removes characters but never adds
    // one.
    EXPECT_NE(signRequest(kUrl + "/", kNow, 0, "zel-sign:").sign, a.sign);
}

TEST(Signing, FormOfTheHeaderValues) {
    // The list elements must share one type for the loop to compile; a value beyond int, such as
    // 2147483648, would need the others widened too.
    for (std::int64_t offset : {-100000, -30, 0, 7, 2147483647}) {
        const auto s = signRequest(kUrl, kNow, offset, "zel-sign:");
        ASSERT_EQ(s.sign.size(), 32u);
        EXPECT_EQ(s.sign.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(s.timestamp.find_first_not_of("0123456789"), std::string::npos);
        // Holds for these offsets because the sums stay positive, the smallest being 1765959200. A
        // sum of exactly zero prints as "0", as the Epoch row expects, so such an offset doesn't
        // belong in this list.
        EXPECT_NE(s.timestamp.front(), '0');
        EXPECT_EQ(s.timestamp.find("zel-sign:"), std::string::npos);
    }
}

}  // namespace
}  // namespace zel
