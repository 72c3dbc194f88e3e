#include "wire/TokenCodeMath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "platform/Crypto.h"
#include "tests/support/RowName.h"

namespace zel {
namespace {

using test::RowName;

constexpr std::int64_t kEpoch = 1262304000;  // 2010-01-01 00:00:00 UTC
const std::string kSeed = "sn=13800138000&secret_key=482913";

TEST(TokenSeed, IsTheFormatWithNothingEscaped) {
    EXPECT_EQ(makeTokenSeed("13800138000", "482913"), kSeed);
    EXPECT_EQ(makeTokenSeed("", ""), "sn=&secret_key=");
    EXPECT_EQ(makeTokenSeed(" ", "a&b=c"), "sn= &secret_key=a&b=c");
    EXPECT_EQ(makeTokenSeed("+86 138", "%@"), "sn=+86 138&secret_key=%@");
}

TEST(TokenKey, IsSha1OfTheSeed) {
    // Computed with python3 hashlib.
    EXPECT_EQ(crypto::toHex(tokenKey(kSeed)), "08d6617e0abaf42ceb9e3ff96f8ca5b932d6b013");
    EXPECT_EQ(crypto::toHex(tokenKey("sn=&secret_key=")),
              "8f88b3282f8b4251bf9682860f23312c03df08c6");
}

TEST(TokenKey, NonAsciiSeedsKeepDistinctKeys) {
    // Full-width digits in the phone number, then in the verification code. Hashing the ASCII
    // conversion would give every such seed the SHA-1 of no bytes; the UTF-8 bytes keep them
    // apart. Computed with python3 hashlib/hmac (seed.encode("utf-8")), step 8000000.
    const std::string wideP = makeTokenSeed(
        "\uff11\uff13\uff18\uff10\uff10\uff11\uff13\uff18\uff10\uff10\uff10", "482913");
    const std::string wideC = makeTokenSeed("13800138000", "\uff14\uff18\uff12\uff19\uff11\uff13");
    const std::string emptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    EXPECT_EQ(crypto::toHex(tokenKey(wideP)), "028486ec275491f525876f543ea43acc8ab9e9bf");
    EXPECT_EQ(crypto::toHex(tokenKey(wideC)), "20d6a5c89300844b1fc31b78370d56eef3089ff7");
    EXPECT_NE(crypto::toHex(tokenKey(wideP)), emptySha1);
    EXPECT_NE(tokenKey(wideP), tokenKey(wideC));
    EXPECT_EQ(tokenCodeForStep(wideP, 8000000), "705109");
    EXPECT_EQ(tokenCodeForStep(wideC, 8000000), "923733");
}

// t = trunc(now) + offset - epoch; step = t / 60 truncating toward zero.
struct StepRow {
    const char* name;
    double sinceEpoch;  // now - epoch, with fraction
    std::int64_t offset;
    std::int64_t step;
};

// Prints the row's name only (case names stay stable, and no secret is printed).
void PrintTo(const StepRow& row, std::ostream* os) {
    *os << row.name;
}

class StepCount : public ::testing::TestWithParam<StepRow> {};

TEST_P(StepCount, BothWidthsAgree) {
    const StepRow& row = GetParam();
    const double now = static_cast<double>(kEpoch) + row.sinceEpoch;
    EXPECT_EQ(stepCount<std::int64_t>(now, row.offset, kEpoch), row.step);
    EXPECT_EQ(stepCount<std::int32_t>(now, static_cast<std::int32_t>(row.offset), kEpoch),
              row.step);
}

// The instant epoch + sinceEpoch is positive, so its fraction always truncates toward the
// earlier second: -59.9 is 0.1 s into the minute before the epoch.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, StepCount,
    ::testing::Values(
        StepRow{"AtEpoch", 0, 0, 0}, StepRow{"Minus59", -59, 0, 0}, StepRow{"Plus59", 59, 0, 0},
        StepRow{"Minus60", -60, 0, -1}, StepRow{"Minus61", -61, 0, -1},
        StepRow{"Minus119", -119, 0, -1}, StepRow{"Minus120", -120, 0, -2},
        StepRow{"Plus60", 60, 0, 1}, StepRow{"Plus119", 119, 0, 1}, StepRow{"Plus120", 120, 0, 2},
        StepRow{"OffsetPlus30", 0, 30, 0}, StepRow{"OffsetMinus30", 0, -30, 0},
        StepRow{"OffsetMinus60", 0, -60, -1}, StepRow{"OffsetMinus61", 0, -61, -1},
        StepRow{"OffsetCarriesOver", 50, 10, 1},
        StepRow{"OffsetMinus60IsPreviousStep", 600, -60, 9}, StepRow{"Fraction59_9", 59.9, 0, 0},
        StepRow{"Fraction119_9", 119.9, 0, 1}, StepRow{"FractionAfterMinute", 60.9, 0, 1},
        StepRow{"FractionIntoTheMinuteBeforeEpoch", -59.9, 0, -1},
        StepRow{"FractionMinus60_5", -60.5, 0, -1}, StepRow{"FractionMinus0_5", -0.5, 0, 0},
        StepRow{"Year2025", 480000000.7, 0, 8000000}),
    RowName());

TEST(StepCountInstant, FractionsOfTheInstantItselfTruncateTowardZero) {
    // Instants near 1970 so that the instant's own sign matters: -0.5 truncates to 0, not -1.
    EXPECT_EQ(stepCount<std::int64_t>(-0.5, 0, 0), 0);
    EXPECT_EQ(stepCount<std::int64_t>(-60.5, 0, 0), -1);
    EXPECT_EQ(stepCount<std::int64_t>(-59.99, 0, 0), 0);
    EXPECT_EQ(stepCount<std::int64_t>(1000.9, 0, 940), 1);
    EXPECT_EQ(stepCount<std::int64_t>(999.9, 0, 940), 0);
    EXPECT_EQ(stepCount<std::int32_t>(-60.5, 0, 0), -1);
}

TEST(StepCountInstant, WordWidthsDifferOnlyOutsideThe32BitRange) {
    // Within the signed 32-bit range of t the widths agree, at every instant tried; past it the
    // 32-bit arithmetic wraps, as a 32-bit build would.
    for (std::int64_t t = -2147483000; t < 2147483000; t += 7654321) {
        const double now = static_cast<double>(kEpoch + t) + 0.25;
        const auto s64 = stepCount<std::int64_t>(now, 0, kEpoch);
        const auto s32 = stepCount<std::int32_t>(now, 0, kEpoch);
        ASSERT_EQ(s64, s32) << "t " << t;
        ASSERT_EQ(tokenCodeForStep(kSeed, static_cast<std::uint64_t>(s64)),
                  tokenCodeForStep(kSeed, static_cast<std::uint32_t>(s32)))
            << "t " << t;
    }
    const double past = static_cast<double>(kEpoch) + 2147483648.0 + 30.0;  // t = 2^31 + 30
    EXPECT_EQ(stepCount<std::int64_t>(past, 0, kEpoch), 35791394);
    EXPECT_EQ(stepCount<std::int32_t>(past, 0, kEpoch), -35791393);
}

TEST(StepCountInstant, ExtremeValuesAreDefined) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(stepCount<std::int64_t>(nan, 0, 0), 0);
    EXPECT_EQ(stepCount<std::int64_t>(1e300, 0, 0), std::numeric_limits<std::int64_t>::max() / 60);
    const auto big = std::numeric_limits<std::int64_t>::max();
    // The sum wraps in the word's width instead of being undefined.
    EXPECT_EQ(stepCount<std::int64_t>(1.0, big, 0), std::numeric_limits<std::int64_t>::min() / 60);
}

// Computed with python3 hmac/hashlib (tests/tools/totp_reference.py agrees), epoch 1262304000.
struct CodeRow {
    const char* name;
    double now;
    std::int64_t offset;
    const char* code;
};

// Prints the row's name only (case names stay stable, and no secret is printed).
void PrintTo(const CodeRow& row, std::ostream* os) {
    *os << row.name;
}

class TokenCodeAt : public ::testing::TestWithParam<CodeRow> {};

TEST_P(TokenCodeAt, MatchesReference) {
    const CodeRow& row = GetParam();
    EXPECT_EQ(tokenCodeAt(kSeed, static_cast<Word>(row.offset), row.now, kEpoch), row.code);
}

INSTANTIATE_TEST_SUITE_P(
    Seed, TokenCodeAt,
    ::testing::Values(CodeRow{"AtEpochStep0", 1262304000.0, 0, "039437"},
                      CodeRow{"EpochPlus59_9", 1262304059.9, 0, "039437"},
                      CodeRow{"EpochMinus59", 1262303941.0, 0, "039437"},
                      CodeRow{"Step1", 1262304060.0, 0, "640136"},
                      CodeRow{"StepMinus1", 1262303940.5, 0, "222417"},
                      CodeRow{"EpochMinus61", 1262303939.0, 0, "222417"},
                      CodeRow{"StepMinus2ByOffset", 1262303939.5, -60, "980035"},
                      CodeRow{"Year2025", 1742304000.7, 0, "705145"},
                      CodeRow{"Year2025OffsetMinus60", 1742304000.7, -60, "212767"},
                      CodeRow{"Year2025OffsetPlus59", 1742303941.0, 59, "705145"}),
    RowName());

TEST(TokenCode, OffsetMinus60IsTheCodeOf60SecondsEarlier) {
    for (double now = 1742304000.0; now < 1742304000.0 + 3600.0; now += 17.3) {
        ASSERT_EQ(tokenCodeAt(kSeed, -60, now, kEpoch), tokenCodeAt(kSeed, 0, now - 60.0, kEpoch))
            << std::fixed << now;
    }
}

TEST(TokenCode, ChangesExactlyAtTheCorrectedMinute) {
    const double minute = 1742304000.0;
    EXPECT_EQ(tokenCodeAt(kSeed, 0, minute - 0.001, kEpoch), "212767");
    EXPECT_EQ(tokenCodeAt(kSeed, 0, minute, kEpoch), "705145");
    EXPECT_EQ(tokenCodeAt(kSeed, 30, minute - 30.0, kEpoch), "705145");
    EXPECT_EQ(tokenCodeAt(kSeed, 30, minute - 30.5, kEpoch), "212767");
}

}  // namespace
}  // namespace zel
