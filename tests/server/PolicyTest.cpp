// The service's decisions: sending limits, lockout counting, matching a code to its step.
#include "server/Policy.h"

#include <gtest/gtest.h>

#include "core/TokenCode.h"

namespace zel::server {
namespace {

constexpr std::int64_t kNow = 1797592800;  // 2026-12-18 11:20:00 UTC
const SendLimits kLimits{300, 60, 3, 5};

struct SendCase {
    const char* name;
    PhoneRecord phone;
    std::int64_t clientSends;
    SendVerdict expected;
};

PhoneRecord record(std::int64_t lastSend, std::int64_t sendDay, std::int64_t daySends,
                   bool locked = false) {
    PhoneRecord r;
    r.lastSend = lastSend;
    r.sendDay = sendDay;
    r.daySends = daySends;
    r.locked = locked;
    return r;
}

const std::int64_t kToday = kNow / 86400;

const SendCase kSends[] = {
    {"NeverSent", record(0, 0, 0), 0, SendVerdict::Send},
    {"Locked", record(0, 0, 0, true), 0, SendVerdict::Locked},
    {"LockedBeatsTooSoon", record(kNow - 1, kToday, 1, true), 0, SendVerdict::Locked},
    {"OneSecondAgo", record(kNow - 1, kToday, 1), 0, SendVerdict::TooSoon},
    {"FiftyNineSecondsAgo", record(kNow - 59, kToday, 1), 0, SendVerdict::TooSoon},
    {"SixtySecondsAgo", record(kNow - 60, kToday, 1), 0, SendVerdict::Send},
    {"ClockWentBack", record(kNow + 30, kToday, 1), 0, SendVerdict::TooSoon},
    {"PhoneCapReached", record(kNow - 600, kToday, 3), 0, SendVerdict::PhoneCapReached},
    {"PhoneCapOfYesterday", record(kNow - 600, kToday - 1, 3), 0, SendVerdict::Send},
    {"ClientCapReached", record(0, 0, 0), 5, SendVerdict::ClientCapReached},
    {"ClientBelowCap", record(0, 0, 0), 4, SendVerdict::Send},
};

class SendDecisionTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendDecisionTest, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(decideSend(c.phone, ClientRecord{c.clientSends}, kNow, kLimits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sends, SendDecisionTest, ::testing::ValuesIn(kSends),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PolicyTest, RecordSendReplacesCodeAndCounts) {
    PhoneTxn txn;
    txn.phone = record(kNow - 86400, kToday - 1, 3);
    txn.phone.code = "111111";
    txn.client.sends = 2;
    recordSend(txn, "222222", kNow, kLimits);
    EXPECT_EQ(txn.phone.code, "222222");
    EXPECT_EQ(txn.phone.codeExpires, kNow + 300);
    EXPECT_EQ(txn.phone.lastSend, kNow);
    EXPECT_EQ(txn.phone.sendDay, kToday);
    EXPECT_EQ(txn.phone.daySends, 1);  // a new day starts a new count
    EXPECT_EQ(txn.client.sends, 3);
    recordSend(txn, "333333", kNow + 60, kLimits);
    EXPECT_EQ(txn.phone.daySends, 2);
}

TEST(PolicyTest, UtcDayFloors) {
    EXPECT_EQ(utcDay(0), 0);
    EXPECT_EQ(utcDay(86399), 0);
    EXPECT_EQ(utcDay(86400), 1);
    EXPECT_EQ(utcDay(-1), -1);
    EXPECT_EQ(utcDay(-86400), -1);
    EXPECT_EQ(utcDay(-86401), -2);
}

TEST(PolicyTest, TenthConsecutiveFailureLocks) {
    PhoneRecord phone;
    for (int i = 1; i <= 9; ++i) {
        EXPECT_FALSE(registerFailure(phone, 10)) << i;
        EXPECT_FALSE(phone.locked) << i;
    }
    EXPECT_TRUE(registerFailure(phone, 10));
    EXPECT_TRUE(phone.locked);
    EXPECT_EQ(phone.failures, 10);
    // Already locked: counted, but it is not the failure that locked the phone.
    EXPECT_FALSE(registerFailure(phone, 10));
    EXPECT_TRUE(phone.locked);
}

TEST(PolicyTest, LockAfterOne) {
    PhoneRecord phone;
    EXPECT_TRUE(registerFailure(phone, 1));
    EXPECT_TRUE(phone.locked);
}

TEST(PolicyTest, MatchCodeFindsItsStep) {
    const std::string seed = makeTokenSeed("13812345678", "246810");
    const std::int64_t step = 9000000;
    const std::string code = tokenCodeForStep(seed, step);

    EXPECT_EQ(matchCode(seed, code, step - 1, step + 1, std::nullopt).step, step);
    EXPECT_EQ(matchCode(seed, code, step, step, std::nullopt).step, step);
    EXPECT_FALSE(matchCode(seed, code, step + 1, step + 3, std::nullopt).step);
    EXPECT_FALSE(matchCode(seed, code, step + 1, step + 3, std::nullopt).reused);

    // At or before the last accepted step: reused, not matched.
    const auto reused = matchCode(seed, code, step - 1, step + 1, step);
    EXPECT_FALSE(reused.step);
    EXPECT_TRUE(reused.reused);
    EXPECT_EQ(matchCode(seed, code, step - 1, step + 1, step - 1).step, step);

    // Another seed's code of the same step does not match.
    const std::string other = tokenCodeForStep(makeTokenSeed("13812345678", "246811"), step);
    if (other != code) {
        EXPECT_FALSE(matchCode(seed, other, step - 1, step + 1, std::nullopt).step);
    }
}

}  // namespace
}  // namespace zel::server
