// The clock check against a loopback HTTP server standing for the service host: a plain time
// request that measures the clock and writes no offset, and the measurement a calibration keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/ClockCheck.h"
#include "core/ProcessValues.h"
#include "service/MavTools.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"

namespace zel {
namespace {

// 2025-12-18 08:00:00 UTC.
constexpr double kEight = 1766044800.0;

// The server is declared before the platform, so it exists when the constructor body reads
// hostPort() and is destroyed after the platform that points at it.
class CheckServerTimeTest : public ::testing::Test {
protected:
    CheckServerTimeTest() : platform_(kEight) {
        platform_.settings.serviceHost = server_.hostPort();
    }

    // Read back from the preferences on each call, so a test sees what was stored and not what the
    // check returned.
    std::optional<ClockCheck> kept() const { return readClockCheck(platform_.preferences); }
    bool noticeDue() const { return clockNoticeDue(kept()); }

    test::LogCapture log_;
    test::LoopbackServer server_;
    test::ServiceTestPlatform platform_;
};

// The difference is the server time minus the phone clock corrected by the persisted offset, with
// the fraction dropped. Server 08:00:15 against phone 08:00:00.5 gives 14.5, kept as 14, so no
// notice. With 08:03:00 and an offset of 160 the corrected phone reads 08:02:40, which leaves 20
// and a notice. The limit works on both sides: 15 and -15 are due, 14 and -14 are not.
TEST_F(CheckServerTimeTest, FifteenSecondsShowTheNoticeFourteenDoNot) {
    struct Row {
        const char* name;
        const char* serverTime;
        double phone;
        std::int64_t persistedOffset;
        std::int64_t difference;
        bool due;
    };
    const Row rows[] = {
        {"ServiceFifteenAhead", "2025-12-18 08:00:15", kEight, 0, 15, true},
        {"ServiceFourteenAhead", "2025-12-18 08:00:14", kEight, 0, 14, false},
        {"FourteenAndAHalf", "2025-12-18 08:00:15", kEight + 0.5, 0, 14, false},
        {"ServiceFifteenBehind", "2025-12-18 07:59:45", kEight, 0, -15, true},
        {"ServiceFourteenBehind", "2025-12-18 07:59:46", kEight, 0, -14, false},
        {"OffsetCorrectsIt", "2025-12-18 08:03:00", kEight, 180, 0, false},
        {"OffsetIsStale", "2025-12-18 08:03:00", kEight, 160, 20, true},
    };
    for (const Row& row : rows) {
        platform_.clock.set(row.phone);
        // Set for every row, since the preferences outlive a row and the previous offset would
        // otherwise enter the next difference.
        platform_.preferences.values["time"] = row.persistedOffset;
        server_.answer("GET", "/UtcNow/", 200, row.serverTime);
        const std::optional<ClockCheck> check = MavTools::checkServerTime();
        ASSERT_TRUE(check.has_value()) << row.name;
        EXPECT_EQ(check->difference, row.difference) << row.name;
        // The instant is the raw phone clock in whole seconds: the persisted offset does not
        // enter, and kEight + 0.5 is stored as kEight.
        EXPECT_EQ(check->measuredAt, static_cast<std::int64_t>(row.phone)) << row.name;
        EXPECT_FALSE(check->calibrated) << row.name;
        EXPECT_EQ(noticeDue(), row.due) << row.name;
        // The check writes neither clock offset.
        EXPECT_EQ(platform_.preferences.getInteger("time"), row.persistedOffset) << row.name;
        EXPECT_EQ(MavTools::getTimec(), 0) << row.name;
    }
}

TEST_F(CheckServerTimeTest, IsAPlainGetOfUtcNow) {
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:00:00");
    ASSERT_TRUE(MavTools::checkServerTime().has_value());
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/UtcNow/");
    EXPECT_FALSE(request.hasHeader("TimeStamp"));
    EXPECT_FALSE(request.hasHeader("sign"));
    EXPECT_EQ(request.bodyLength, 0u);
}

TEST_F(CheckServerTimeTest, ASuccessfulCalibrationEndsTheNotice) {
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:03:00");
    ASSERT_TRUE(MavTools::checkServerTime().has_value());
    EXPECT_TRUE(noticeDue());
    ASSERT_TRUE(MavTools::getServerTime());
    // The kept difference is still 180, above the limit of 15, so it is the calibrated mark that
    // ends the notice.
    EXPECT_FALSE(noticeDue());
    // The calibration kept what it corrected: the clock was 180 s behind.
    ASSERT_TRUE(kept().has_value());
    EXPECT_EQ(kept()->difference, 180);
    EXPECT_TRUE(kept()->calibrated);
    // The next check measures against the new offset.
    platform_.clock.advance(30.0);
    // The phone now reads 08:00:30, and the offset of 180 takes it to 08:03:30, the time answered
    // here.
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:03:30");
    const std::optional<ClockCheck> again = MavTools::checkServerTime();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->difference, 0);
    EXPECT_FALSE(noticeDue());
}

TEST_F(CheckServerTimeTest, AFailedCalibrationKeepsTheNotice) {
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:03:00");
    ASSERT_TRUE(MavTools::checkServerTime().has_value());
    // The offset cannot be saved: no calibration succeeded, the notice stays.
    platform_.preferences.failWrites = true;
    EXPECT_FALSE(MavTools::getServerTime());
    platform_.preferences.failWrites = false;
    EXPECT_TRUE(noticeDue());
    // A difference beyond what an offset can hold is measured and not calibrated away.
    server_.answer("GET", "/UtcNow/", 200, "2099-01-01 00:00:00");
    // 2099 lies more than 2147483647 s after the phone clock, past the range of a signed 32-bit
    // offset.
    EXPECT_FALSE(MavTools::getServerTime());
    EXPECT_TRUE(noticeDue());
    EXPECT_FALSE(kept()->calibrated);
}

TEST_F(CheckServerTimeTest, NoUsableAnswerMeasuresNothingAndKeepsTheLastMeasurement) {
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:03:00");
    ASSERT_TRUE(MavTools::checkServerTime().has_value());
    // The last body names a real instant but is refused for its T and Z: the text must have the
    // form 2025-12-18 08:00:00.
    for (const char* body : {"", "<html>busy</html>", "2025-12-18T08:00:00Z"}) {
        server_.answer("GET", "/UtcNow/", 200, body);
        EXPECT_EQ(MavTools::checkServerTime(), std::nullopt) << body;
        EXPECT_EQ(kept()->difference, 180) << body;
        EXPECT_TRUE(noticeDue()) << body;
    }
    // With the server stopped no answer arrives at all, which ends like an unreadable one:
    // nullopt, with the first measurement still kept.
    server_.stop();
    EXPECT_EQ(MavTools::checkServerTime(), std::nullopt);
    EXPECT_EQ(kept()->difference, 180);
}

}  // namespace
}  // namespace zel
