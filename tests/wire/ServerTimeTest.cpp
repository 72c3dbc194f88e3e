/*
 * Covers the conversion between UTC timestamp text and epoch seconds in both directions, and the
 * clock offset worked out from a server time and a phone time. Parsing is strict: the rows accept
 * one fixed 19-character pattern with real calendar dates and expect no value for anything else.
 * Formatting is checked against fixed texts and then by feeding its output back to the parser.
 * Offsets lose their fraction and have to fit 32 signed bits, although they travel as 64-bit
 * values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wire/ServerTime.h"

namespace zel {
namespace {

struct ParseCase {
    const char* name;
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
    // Holds explicit lengths, so a zero byte can stand where the blank belongs. That row splits
    // its literal after \0 on purpose: joined to the digits 12 it would be read as the octal
    // escape \012. Several bad rows, such as SingleDigitMonth and SignedYear, are exactly 19
    // characters long, so a length check alone would let them through.
    std::string text;
    // nullopt means rejected. No number could serve as the error mark, since 0 is the epoch itself
    // and earlier dates are negative.
    std::optional<std::int64_t> seconds;
};

class ServerTimeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ServerTimeParse, Reads) {
    EXPECT_EQ(parseUtcTimestamp(GetParam().text), GetParam().seconds) << GetParam().text;
}

// Valid rows computed with python3 calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S")).
INSTANTIATE_TEST_SUITE_P(
    Table, ServerTimeParse,
    ::testing::Values(ParseCase{"Epoch", "1970-01-01 00:00:00", 0},
                      ParseCase{"Today", "2025-12-18 12:00:00", 1766059200},
                      ParseCase{"LeapDay2024", "2024-02-29 00:00:00", 1709164800},
                      ParseCase{"LeapDay2000", "2000-02-29 23:59:59", 951868799},
                      ParseCase{"EndOf1999", "1999-12-31 23:59:59", 946684799},
                      ParseCase{"Int32Max", "2038-01-19 03:14:07", 2147483647},
                      ParseCase{"March2100", "2100-03-01 00:00:00", 4107542400},
                      ParseCase{"Year9999", "9999-12-31 23:59:59", 253402300799},
                      ParseCase{"Year0001", "0001-01-01 00:00:00", -62135596800},
                      ParseCase{"NoLeapDay2023", "2023-02-29 00:00:00", std::nullopt},
                      ParseCase{"NoLeapDay1900", "1900-02-29 00:00:00", std::nullopt},
                      ParseCase{"April31", "2025-04-31 00:00:00", std::nullopt},
                      ParseCase{"Day32", "2025-01-32 00:00:00", std::nullopt},
                      ParseCase{"Day00", "2025-01-00 00:00:00", std::nullopt},
                      ParseCase{"Month00", "2025-00-10 00:00:00", std::nullopt},
                      ParseCase{"Month13", "2025-13-10 00:00:00", std::nullopt},
                      ParseCase{"Hour24", "2025-12-18 24:00:00", std::nullopt},
                      ParseCase{"Minute60", "2025-12-18 12:60:00", std::nullopt},
                      ParseCase{"Second60", "2025-12-18 12:00:60", std::nullopt},
                      ParseCase{"Empty", "", std::nullopt},
                      ParseCase{"Short", "2025-12-18 12:00:0", std::nullopt},
                      ParseCase{"SingleDigitMonth", "2025-1-18 12:00:000", std::nullopt},
                      ParseCase{"LeadingBlank", " 2025-12-18 12:00:00", std::nullopt},
                      ParseCase{"TrailingBlank", "2025-12-18 12:00:00 ", std::nullopt},
                      ParseCase{"TrailingNewline", "2025-12-18 12:00:00\n", std::nullopt},
                      ParseCase{"TrailingZone", "2025-12-18 12:00:00Z", std::nullopt},
                      ParseCase{"Fraction", "2025-12-18 12:00:00.000", std::nullopt},
                      ParseCase{"IsoT", "2025-12-18T12:00:00", std::nullopt},
                      ParseCase{"Quoted", "\"2025-12-18 12:00:00\"", std::nullopt},
                      ParseCase{"SlashDate", "2025/12/18 12:00:00", std::nullopt},
                      ParseCase{"SignedYear", "+025-12-18 12:00:00", std::nullopt},
                      ParseCase{"LetterInTime", "2025-12-18 1a:00:00", std::nullopt},
                      ParseCase{"BlankInsteadOfDigit", "2025-12-18  2:00:00", std::nullopt},
                      ParseCase{"ZeroByteInside",
                                std::string("2025-12-18\0"
                                            "12:00:00",
                                            19),
                                std::nullopt},
                      ParseCase{"Html", "<html>502</html>", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ServerTime, FormatsTheSamePattern) {
    EXPECT_EQ(formatUtcTimestamp(0), "1970-01-01 00:00:00");
    EXPECT_EQ(formatUtcTimestamp(1766059200), "2025-12-18 12:00:00");
    EXPECT_EQ(formatUtcTimestamp(951868799), "2000-02-29 23:59:59");
    // Needs division that rounds down: rounding towards zero would put -1 on day 0 with a negative
    // time of day.
    EXPECT_EQ(formatUtcTimestamp(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(formatUtcTimestamp(253402300799), "9999-12-31 23:59:59");
    // Starts three days before the epoch and stops short of March 2100. The step of 37 days, one
    // hour and one second moves the date and the time fields together, so the round trip meets
    // many different combinations.
    for (std::int64_t s = -86400 * 3; s < 4107542400; s += 86400 * 37 + 3601) {
        ASSERT_EQ(parseUtcTimestamp(formatUtcTimestamp(s)), s) << s;
    }
}

struct OffsetCase {
    const char* name;
    friend void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }
    std::int64_t server;
    // A double, as the phone's clock carries fractions and can also be NaN, for which no offset is
    // expected.
    double phone;
    std::optional<std::int64_t> offset;
};

class ClockOffset : public ::testing::TestWithParam<OffsetCase> {};

// The offset is server minus phone, cut towards zero: a phone 5.5 seconds ahead gives -5, where
// rounding down would give -6, and one 0.4 seconds behind gives 0.
TEST_P(ClockOffset, Truncates) {
    EXPECT_EQ(clockOffsetFrom(GetParam().server, GetParam().phone), GetParam().offset);
}

// Small enough for a double to hold exactly, so double(kT) adds no error and the rows at the
// 32-bit limits test the limit itself.
constexpr std::int64_t kT = 1766044800;  // 2025-12-18 08:00:00 UTC

// Both ends of the 32-bit range are accepted and the next value outside is refused: 2147483647 is
// returned, 2147483648 gives nullopt. Year1900 lies further out, at -2208988800 - 1766044800 =
// -3975033600.
INSTANTIATE_TEST_SUITE_P(
    Table, ClockOffset,
    ::testing::Values(OffsetCase{"ServerTenAhead", kT + 10, double(kT), 10},
                      OffsetCase{"PhoneFiveAndAHalfAhead", kT, kT + 5.5, -5},
                      OffsetCase{"PhonePointFourBehind", kT, kT - 0.4, 0},
                      OffsetCase{"TwoPointNine", kT, kT - 2.9, 2},
                      OffsetCase{"MinusTwoPointNine", kT, kT + 2.9, -2},
                      OffsetCase{"Same", kT, double(kT), 0},
                      OffsetCase{"Int32Max", kT + 2147483647, double(kT), 2147483647},
                      OffsetCase{"Int32MaxPlusOne", kT + 2147483648, double(kT), std::nullopt},
                      OffsetCase{"Int32Min", kT - 2147483648, double(kT), -2147483648LL},
                      OffsetCase{"Int32MinMinusOne", kT - 2147483649, double(kT), std::nullopt},
                      OffsetCase{"Year1900", -2208988800, double(kT), std::nullopt},
                      OffsetCase{"PhoneClockNaN", kT, std::numeric_limits<double>::quiet_NaN(),
                                 std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zel
