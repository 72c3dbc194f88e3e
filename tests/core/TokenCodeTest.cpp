/*
 * Checks token codes at fixed moments against independently computed values, first as plain
 * functions of seed, offset, time and epoch, then through a TokenStore. The pure tests pin the
 * 60-second step edges, the countdown and the hand-over from one code to the next. The store tests
 * put a phone, a secret and an offset into memory stores, and expect the same codes or a failure
 * when the secret is missing or cannot be read. The clock is a fake one or a literal, so no result
 * depends on when the tests run.
 */
#include "core/TokenCode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "core/TokenStore.h"
#include "platform/Clock.h"
#include "platform/CredentialStore.h"
#include "platform/Crypto.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/Settings.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MemoryStores.h"
#include "tests/support/RowName.h"

namespace zel {
namespace {

using test::RowName;

// Step 0 starts here. 1742304000 - 1262304000 = 480000000 s, and divided by 60 that is exactly
// step 8000000, which is why the moments below sit around 1742304000.
constexpr std::int64_t kEpoch = 1262304000;  // 2010-01-01 00:00:00 UTC
// The store tests save the same phone and secret separately and expect the same codes, so the seed
// built from the store must match this text in effect.
const std::string kSeed = "sn=13800138000&secret_key=482913";

// Codes computed with python3 hmac/hashlib (tests/tools/totp_reference.py): step 7999999 is
// 212767, 8000000 is 705145, 8000001 is 616758, 8000002 is 269154; step 0 is 039437 and
// step 1 is 640136.
struct CodesRow {
    const char* name;
    double now;
    // Seconds added to `now` before the step is worked out; negative values move back in time.
    std::int64_t offset;
    const char* code;
    const char* next;
    // Whole seconds from 60 down to 1; the edge itself already counts as 60 of the new step, so 0
    // does not occur.
    int secondsLeft;
    std::int64_t step;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CodesRow; without it a failing row prints as raw bytes.
void PrintTo(const CodesRow& row, std::ostream* os) {
    *os << row.name;
}

class TokenCodesAt : public ::testing::TestWithParam<CodesRow> {};

TEST_P(TokenCodesAt, CurrentAndNextAtTheStepEdges) {
    const CodesRow& row = GetParam();
    const TokenCodes codes = tokenCodesAt(kSeed, static_cast<Word>(row.offset), row.now, kEpoch);
    EXPECT_EQ(codes.code, row.code);
    EXPECT_EQ(codes.next, row.next);
    EXPECT_EQ(codes.secondsLeft, row.secondsLeft);
    EXPECT_EQ(codes.step, row.step);
    EXPECT_EQ(codes.code, tokenCodeAt(kSeed, static_cast<Word>(row.offset), row.now, kEpoch));
}

// The offset moves the edges too. OffsetMinus7: 1742304056.2 - 7 = 1742304049.2, which is 49 whole
// seconds into step 8000000, so 60 - 49 = 11 are left. Offset30LastSecond: 1742303969.5 + 30 is
// half a second before that step, so it is still 7999999 with 1 left.
INSTANTIATE_TEST_SUITE_P(
    Seed, TokenCodesAt,
    ::testing::Values(
        CodesRow{"FirstSecondOfAStep", 1742304000.7, 0, "705145", "616758", 60, 8000000},
        CodesRow{"ElevenLeft", 1742304049.9, 0, "705145", "616758", 11, 8000000},
        CodesRow{"TenLeft", 1742304050.0, 0, "705145", "616758", 10, 8000000},
        CodesRow{"LastSecond", 1742304059.999, 0, "705145", "616758", 1, 8000000},
        CodesRow{"NextStepBegins", 1742304060.0, 0, "616758", "269154", 60, 8000001},
        CodesRow{"OffsetMinus60", 1742304000.7, -60, "212767", "705145", 60, 7999999},
        CodesRow{"Offset30AtTheEdge", 1742303970.0, 30, "705145", "616758", 60, 8000000},
        CodesRow{"Offset30LastSecond", 1742303969.5, 30, "212767", "705145", 1, 7999999},
        CodesRow{"OffsetMinus7", 1742304056.2, -7, "705145", "616758", 11, 8000000},
        CodesRow{"AtTheEpoch", 1262304000.0, 0, "039437", "640136", 60, 0}),
    RowName());

TEST(TokenCodes, NextIsTheCodeShownWhenTheCountdownRunsOut) {
    // Over an hour in steps that fall on every fraction: the countdown runs 60 down to 1,
    // the code changes exactly when it shows 60 again, and `next` is then the code shown.
    for (const Word offset : {Word{0}, Word{30}, Word{-7}, Word{-60}}) {
        TokenCodes before = tokenCodesAt(kSeed, offset, 1742304000.0, kEpoch);
        for (double now = 1742304000.37; now < 1742304000.0 + 3600.0; now += 0.37) {
            const TokenCodes codes = tokenCodesAt(kSeed, offset, now, kEpoch);
            ASSERT_GE(codes.secondsLeft, 1) << std::fixed << now;
            ASSERT_LE(codes.secondsLeft, 60) << std::fixed << now;
            // Samples are 0.37 s apart, far less than a step, so no step can be skipped and a
            // change is always by exactly one.
            if (codes.step != before.step) {
                ASSERT_EQ(codes.step, before.step + 1) << std::fixed << now;
                ASSERT_EQ(codes.code, before.next) << std::fixed << now;
                ASSERT_GE(codes.secondsLeft, 60 - 1) << std::fixed << now;
            } else {
                ASSERT_EQ(codes.next, before.next) << std::fixed << now;
            }
            // Ties `next` to the step number directly, so it cannot merely agree with itself from
            // sample to sample.
            ASSERT_EQ(codes.next,
                      tokenCodeForStep(kSeed, static_cast<std::uint64_t>(codes.step + 1)));
            before = codes;
        }
    }
}

TEST(TokenCodes, TheNextCodeShowsInTheLastTenSeconds) {
    EXPECT_FALSE(showsNextCode(11));
    EXPECT_TRUE(showsNextCode(10));
    EXPECT_TRUE(showsNextCode(1));
    // A fresh step shows 60 and hides the next code again.
    EXPECT_FALSE(showsNextCode(60));
    // 49.99 s into the step counts as 49, so the fraction does not open the ten-second window
    // early.
    EXPECT_EQ(secondsLeftInStep(1742304049.99, 0, kEpoch), 11);
    EXPECT_EQ(secondsLeftInStep(1742304050.0, 0, kEpoch), 10);
}

// GoogleTest builds a new fixture for each test, so stored values and failReads do not carry over.
// The clock stands 0.7 s into step 8000000.
struct PlatformFixture : ::testing::Test {
    FakeClock clock{1742304000.7};
    Settings settings;
    MemoryPreferences prefs;
    MemoryCredentialStore creds;
    Platform fakes() {
        Platform p;
        p.clock = &clock;
        p.settings = &settings;
        p.preferences = &prefs;
        p.credentials = &creds;
        return p;
    }
};

TEST_F(PlatformFixture, CurrentTokenCodeUsesStoreAndPersistedOffset) {
    prefs.values["sn"] = std::string("13800138000");
    creds.items["secr"] = "482913";
    // 0.7 s into step 8000000 less 60 s is step 7999999, hence 212767.
    prefs.values["time"] = std::int64_t{-60};
    TokenStore store(prefs, creds);
    EXPECT_EQ(currentTokenCode(store, clock, kEpoch), "212767");
    auto read = readTokenCode(store, clock, kEpoch);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), "212767");
    // A missing offset counts as 0. The same store must see the removal, so the offset may not be
    // remembered from the earlier calls.
    prefs.values.erase("time");
    EXPECT_EQ(currentTokenCode(store, clock, kEpoch), "705145");
}

TEST_F(PlatformFixture, ReadTokenCodesUsesTheStoreAndFailsLikeReadTokenCode) {
    prefs.values["sn"] = std::string("13800138000");
    creds.items["secr"] = "482913";
    prefs.values["time"] = std::int64_t{-60};
    TokenStore store(prefs, creds);
    auto read = readTokenCodes(store, clock, kEpoch);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value().code, "212767");
    EXPECT_EQ(read.value().next, "705145");
    EXPECT_EQ(read.value().step, 7999999);
    creds.failReads = true;
    EXPECT_FALSE(readTokenCodes(store, clock, kEpoch).ok());
}

TEST_F(PlatformFixture, ALostSecretGivesNoCode) {
    prefs.values["sn"] = std::string("13800138000");
    TokenStore store(prefs, creds);
    // A bound phone with no stored secret is reported as its own error, not turned into the code
    // of an empty secret.
    EXPECT_EQ(readTokenCode(store, clock, kEpoch).code(), Errc::LostSecret);
    EXPECT_EQ(readTokenCodes(store, clock, kEpoch).code(), Errc::LostSecret);
    creds.items["secr"] = "";  // a stored empty code is a code
    EXPECT_EQ(readTokenCode(store, clock, kEpoch).value(),
              tokenCodeAt(makeTokenSeed("13800138000", ""), 0, clock.now(), kEpoch));
}

TEST_F(PlatformFixture, UnreadableSecretIsEmptyForTheScreenAndAFailureForReaders) {
    prefs.values["sn"] = std::string("13800138000");
    creds.items["secr"] = "482913";
    creds.failReads = true;
    TokenStore store(prefs, creds);
    // With the read failing, this call still yields a code, computed from an empty secret; a
    // caller that must tell the difference needs readTokenCode, which fails on the same store.
    EXPECT_EQ(currentTokenCode(store, clock, kEpoch),
              tokenCodeAt(makeTokenSeed("13800138000", ""), 0, clock.now(), kEpoch));
    EXPECT_FALSE(readTokenCode(store, clock, kEpoch).ok());
}

}  // namespace
}  // namespace zel
