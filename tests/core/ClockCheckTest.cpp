/*
 * Checks the clock check from measuring to storing: how far the service's time lies from the
 * phone's corrected time, when that gap calls for a notice, and how the result is kept in
 * preferences. clockDifference yields whole seconds, a ClockCheck carries them with the time of
 * measuring and a calibrated flag, and clockNoticeDue decides from that check. The storage tests
 * write a check and read it back, first over a store in memory and then over a JSON file.
 */
#include "core/ClockCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/TokenStore.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/support/MemoryStores.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

// The result is server - (phone + offset) with the fraction dropped: 1000 - (970 + 15) gives 15,
// and 1000 - 1014.5 gives -14. Rounding down would make that -15 and reach the notice limit half a
// second early.
TEST(ClockDifference, IsTheServiceMinusTheCorrectedTimeTowardZero) {
    struct Row {
        const char* name;
        std::int64_t server;
        double phone;
        Word offset;
        std::int64_t difference;
    };
    const Row rows[] = {
        {"FifteenBehind", 1000, 985.0, 0, 15},
        {"FourteenAndAHalf", 1000, 985.5, 0, 14},
        {"FourteenBehind", 1000, 986.0, 0, 14},
        {"OffsetCorrects", 1000, 985.0, 15, 0},
        {"OffsetHalfCorrects", 1000, 970.0, 15, 15},
        {"FifteenAhead", 1000, 1015.0, 0, -15},
        {"FourteenAndAHalfAhead", 1000, 1014.5, 0, -14},
        {"OffsetOvershoots", 1000, 1000.0, 180, -180},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(clockDifference(row.server, row.phone, row.offset), row.difference) << row.name;
    }
    EXPECT_EQ(clockDifference(1000, std::nan(""), 0), std::nullopt);
    EXPECT_EQ(clockDifference(1000, HUGE_VAL, 0), std::nullopt);
    // The true difference is about 1e300, and converting a double that large to a 64-bit integer
    // is undefined in C++, so the result has to stop at the largest value.
    EXPECT_EQ(clockDifference(std::numeric_limits<std::int64_t>::max(), -1e300, 0),
              std::numeric_limits<std::int64_t>::max());
}

// The limit of 15 holds in both directions, and a calibrated check stays quiet even at 180. The
// smallest 64-bit value has no positive counterpart, so negating it to get a magnitude would
// overflow.
TEST(ClockNotice, DueFromFifteenSecondsUntilACalibration) {
    struct Row {
        const char* name;
        std::optional<ClockCheck> check;
        bool due;
    };
    const Row rows[] = {
        {"NeverMeasured", std::nullopt, false},
        {"Fourteen", ClockCheck{14, 1, false}, false},
        {"Fifteen", ClockCheck{15, 1, false}, true},
        {"MinusFourteen", ClockCheck{-14, 1, false}, false},
        {"MinusFifteen", ClockCheck{-15, 1, false}, true},
        {"SlowPhone", ClockCheck{180, 1, false}, true},
        {"CalibratedAway", ClockCheck{180, 1, true}, false},
        {"Extreme", ClockCheck{std::numeric_limits<std::int64_t>::min(), 1, false}, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(clockNoticeDue(row.check), row.due) << row.name;
    }
}

TEST(ClockCheckStore, RoundTripsAndMissingKeysReadAsNone) {
    MemoryPreferences prefs;
    EXPECT_EQ(readClockCheck(prefs), std::nullopt);
    ASSERT_TRUE(writeClockCheck(prefs, ClockCheck{-180, 1766044800, false}).ok());
    std::optional<ClockCheck> read = readClockCheck(prefs);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->difference, -180);
    EXPECT_EQ(read->measuredAt, 1766044800);
    EXPECT_FALSE(read->calibrated);
    ASSERT_TRUE(writeClockCheck(prefs, ClockCheck{20, 1766044900, true}).ok());
    read = readClockCheck(prefs);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->difference, 20);
    EXPECT_TRUE(read->calibrated);
    // A key of another kind (an edited file) is no measurement.
    prefs.values[kClockDifferenceKey] = std::string("lots");
    EXPECT_EQ(readClockCheck(prefs), std::nullopt);
}

TEST(ClockCheckStore, AFailedWriteIsReportedAndHidesNoNotice) {
    MemoryPreferences prefs;
    ASSERT_TRUE(writeClockCheck(prefs, ClockCheck{180, 1, false}).ok());
    prefs.failWrites = true;
    EXPECT_FALSE(writeClockCheck(prefs, ClockCheck{0, 2, true}).ok());
    // Either part of the second check, the difference of 0 or the calibrated flag, would silence
    // the notice, so it is due only if the uncalibrated 180 still counts.
    EXPECT_TRUE(clockNoticeDue(readClockCheck(prefs)));
}

TEST(ClockCheckStore, SitsBesideTheTokensKeysInTheSameFile) {
    // A file of an earlier version reads as no measurement, and the new keys leave "sn" and
    // "time" exactly as the token store reads them.
    test::TempDir home;
    home.write("preferences.json", R"({"sn":"13800138000","time":-7})");
    JsonFilePreferences prefs(home / "preferences.json");
    EXPECT_EQ(readClockCheck(prefs), std::nullopt);
    ASSERT_TRUE(writeClockCheck(prefs, ClockCheck{42, 1766044800, false}).ok());
    // A second object opened on the same path has to get its values from the file, not from what
    // the first one holds in memory.
    JsonFilePreferences again(home / "preferences.json");
    MemoryCredentialStore creds;
    TokenStore store(again, creds);
    EXPECT_EQ(store.boundPhone(), "13800138000");
    EXPECT_EQ(store.clockOffset(), -7);
    ASSERT_TRUE(readClockCheck(again).has_value());
    EXPECT_EQ(readClockCheck(again)->difference, 42);
}

}  // namespace
}  // namespace zel
