// Calibration against a loopback HTTP server standing for the service host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/ProcessValues.h"
#include "core/TokenStore.h"
#include "service/MavTools.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"

namespace zel {
namespace {

using test::LoopbackServer;

// 2025-12-18 08:00:00 UTC.
constexpr double kEight = 1766044800.0;

// As the constructor body needs the server's address, the server is declared first; it is also
// destroyed last.
class GetServerTimeTest : public ::testing::Test {
protected:
    GetServerTimeTest() : platform_(kEight) { platform_.settings.serviceHost = server_.hostPort(); }

    // A missing entry reads as 0, the same as a stored 0, so the tests that look for an untouched
    // preference store 7 first.
    std::int64_t persisted() const { return platform_.preferences.getInteger("time").value_or(0); }

    LoopbackServer server_;
    test::ServiceTestPlatform platform_;
};

TEST_F(GetServerTimeTest, ServerTenSecondsAheadWritesTenToBothOffsets) {
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:00:10");
    EXPECT_TRUE(MavTools::getServerTime());
    EXPECT_EQ(persisted(), 10);
    // The persisted offset and the process-wide one are separate values, so both are read;
    // TokenStore must see the same 10.
    EXPECT_EQ(MavTools::getTimec(), 10);
    EXPECT_EQ(TokenStore::current().clockOffset(), 10);
}

TEST_F(GetServerTimeTest, PhoneTimeZoneDoesNotEnter) {
    const char* saved = std::getenv("TZ");
    // Copied at once, because the setenv call below may invalidate the pointer that getenv
    // returned.
    const std::string savedZone = saved != nullptr ? saved : "";
    ::setenv("TZ", "America/New_York", 1);  // daylight saving and 5 h from UTC
    ::tzset();
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:00:10");
    // Held in a variable and checked after the zone is restored, so that a failed calibration
    // cannot end the test with the changed zone left in the process.
    const bool calibrated = MavTools::getServerTime();
    // An unset TZ is not the same as an empty one, so the variable is removed if it was not there
    // before.
    if (saved != nullptr) {
        ::setenv("TZ", savedZone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_TRUE(calibrated);
    EXPECT_EQ(persisted(), 10);
    EXPECT_EQ(MavTools::getTimec(), 10);
}

TEST_F(GetServerTimeTest, SendsAnUnsignedGetOfUtcNow) {
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:00:10");
    ASSERT_TRUE(MavTools::getServerTime());
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/UtcNow/");
    EXPECT_FALSE(request.hasHeader("TimeStamp"));
    EXPECT_FALSE(request.hasHeader("sign"));
    EXPECT_FALSE(request.hasHeader("User-Agent"));
    EXPECT_EQ(request.bodyLength, 0u);
}

struct CalibrationCase {
    const char* name;
    // Lets gtest print a failing row by its name; without it the parameter would be shown as raw
    // bytes.
    friend void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }
    double phone;
    std::string body;
    int status;
    // Server time minus phone time in seconds, with the fraction cut toward zero.
    std::int64_t offset;
};

class GetServerTimeCalibrates : public GetServerTimeTest,
                                public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(GetServerTimeCalibrates, BothOffsets) {
    const auto& c = GetParam();
    // The clock is moved before the call because the offset is measured against it.
    platform_.clock.set(c.phone);
    server_.answer("GET", "/UtcNow/", c.status, c.body);
    ASSERT_TRUE(MavTools::getServerTime());
    EXPECT_EQ(persisted(), c.offset);
    EXPECT_EQ(MavTools::getTimec(), c.offset);
}

// A phone at 08:00:05.5 against 08:00:00 gives -5.5, which becomes -5 and not -6; 0.4 s becomes 0.
// The two rows with status 500 and 404 calibrate because the body alone is read. In the last row
// the server is exactly 2147483647 s ahead, 24855 days and 3:14:07, the largest offset a signed
// 32-bit value holds.
INSTANTIATE_TEST_SUITE_P(
    Table, GetServerTimeCalibrates,
    ::testing::Values(
        CalibrationCase{"PhoneFiveAndAHalfAhead", kEight + 5.5, "2025-12-18 08:00:00", 200, -5},
        CalibrationCase{"PhonePointFourBehind", kEight - 0.4, "2025-12-18 08:00:00", 200, 0},
        CalibrationCase{"PhoneAnHourBehind", kEight, "2025-12-18 09:00:00", 200, 3600},
        CalibrationCase{"StatusIsNotLookedAt", kEight, "2025-12-18 08:00:10", 500, 10},
        CalibrationCase{"NotFoundWithATime", kEight, "2025-12-18 07:59:30", 404, -30},
        CalibrationCase{"Int32Max", kEight, "2094-01-05 11:14:07", 200, 2147483647}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(GetServerTimeTest, EachCalibrationReplacesBothOffsets) {
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:00:10");
    ASSERT_TRUE(MavTools::getServerTime());
    // The phone still reads 08:00:00, so this answer gives -2. Measuring from the already
    // corrected 08:00:10 would give -12, and adding to the old offset would give 8.
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 07:59:58");
    ASSERT_TRUE(MavTools::getServerTime());
    EXPECT_EQ(persisted(), -2);
    EXPECT_EQ(MavTools::getTimec(), -2);
}

// The stored 99 is not loaded into the process-wide offset; a calibration is what brings the two
// together.
TEST_F(GetServerTimeTest, ProcessWideOffsetStartsAtZeroWhateverThePreferenceHolds) {
    ASSERT_TRUE(platform_.preferences.setInteger("time", 99));
    EXPECT_EQ(MavTools::getTimec(), 0);
}

TEST_F(GetServerTimeTest, LogsStatusBodyTimesAndResult) {
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:00:10");
    test::LogCapture log;
    ASSERT_TRUE(MavTools::getServerTime());
    const std::vector<std::string> expected = {
        "200", "2025-12-18 08:00:10",
        "servertime:2025-12-18 08:00:10\nlocalTime:2025-12-18 08:00:00", "10"};
    // The order matters as well as the text: status, body, both times in one two-line entry, then
    // the offset.
    EXPECT_EQ(log.lines(), expected);
}

struct FailureCase {
    const char* name;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    std::string body;  // answered with status 200
};

class GetServerTimeFails : public GetServerTimeTest,
                           public ::testing::WithParamInterface<FailureCase> {
protected:
    // The two starting values differ and neither is 0, so a failure that clears an offset, or
    // copies one over the other, is noticed.
    void SetUp() override {
        ASSERT_TRUE(platform_.preferences.setInteger("time", 7));
        process::setClockOffset(3);
    }
    void expectUnchanged() {
        EXPECT_EQ(persisted(), 7);
        EXPECT_EQ(MavTools::getTimec(), 3);
    }
};

TEST_P(GetServerTimeFails, FalseAndBothOffsetsUnchanged) {
    server_.answer("GET", "/UtcNow/", 200, GetParam().body);
    EXPECT_FALSE(MavTools::getServerTime());
    expectUnchanged();
}

// The body must be exactly one time and nothing else: a trailing newline or a fraction is enough
// to refuse it, and so is a day that the calendar lacks. The last row is one second past the
// largest offset accepted in the table above, 2147483648, while 1900 gives about -3975 million,
// below the lower end.
INSTANTIATE_TEST_SUITE_P(
    Table, GetServerTimeFails,
    ::testing::Values(FailureCase{"EmptyBody", ""},
                      FailureCase{"Html", "<html><body>Bad Gateway</body></html>"},
                      FailureCase{"Json", R"({"now":"2025-12-18 08:00:10"})"},
                      FailureCase{"TrailingNewline", "2025-12-18 08:00:10\n"},
                      FailureCase{"Fraction", "2025-12-18 08:00:10.250"},
                      FailureCase{"February30", "2025-02-30 08:00:10"},
                      // Far outside what the process-wide signed 32-bit offset holds.
                      FailureCase{"YearNineteenHundred", "1900-01-01 00:00:00"},
                      FailureCase{"Int32MaxPlusOne", "2094-01-05 11:14:08"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(GetServerTimeTest, DeadServerLeavesBothOffsets) {
    ASSERT_TRUE(platform_.preferences.setInteger("time", 7));
    process::setClockOffset(3);
    const test::DeadPort deadPort;
    // Replaces the fixture's server with a port where nothing answers; the DeadPort object has to
    // live until the call is over.
    platform_.settings.serviceHost = deadPort.host();
    EXPECT_FALSE(MavTools::getServerTime());
    EXPECT_EQ(persisted(), 7);
    EXPECT_EQ(MavTools::getTimec(), 3);
}

TEST_F(GetServerTimeTest, ServerThatNeverAnswersLeavesBothOffsets) {
    ASSERT_TRUE(platform_.preferences.setInteger("time", 7));
    process::setClockOffset(3);
    // Shortened so the test waits 300 ms for the silent server.
    platform_.settings.httpTimeoutMs = 300;
    server_.setNeverAnswer(true);
    EXPECT_FALSE(MavTools::getServerTime());
    EXPECT_EQ(persisted(), 7);
    EXPECT_EQ(MavTools::getTimec(), 3);
    // The request arrived, so the failure is the time-out, and it was not sent again.
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(GetServerTimeTest, PhoneClockThatIsNotANumberLeavesBothOffsets) {
    // The log line of the phone's instant and the offset arithmetic both stay defined.
    ASSERT_TRUE(platform_.preferences.setInteger("time", 7));
    process::setClockOffset(3);
    // The answer below is a good one, so the phone clock is the one cause of the failure: a
    // difference with NaN is NaN and has no integer value.
    platform_.clock.set(std::numeric_limits<double>::quiet_NaN());
    server_.answer("GET", "/UtcNow/", 200, "2025-12-18 08:00:10");
    EXPECT_FALSE(MavTools::getServerTime());
    EXPECT_EQ(persisted(), 7);
    EXPECT_EQ(MavTools::getTimec(), 3);
}

// The 5000 characters are no time, so the calibration fails, but the body is still logged: its
// first 256 characters and an ellipsis. The limit of 400 is checked on every line, so no other
// entry can carry the full body.
TEST_F(GetServerTimeTest, LongBodyIsLoggedCut) {
    server_.answer("GET", "/UtcNow/", 502, std::string(5000, 'e'));
    test::LogCapture log;
    EXPECT_FALSE(MavTools::getServerTime());
    EXPECT_EQ(log.count(std::string(256, 'e') + "…"), 1u);
    for (const auto& line : log.lines()) {
        EXPECT_LE(line.size(), 400u);
    }
}

}  // namespace
}  // namespace zel
