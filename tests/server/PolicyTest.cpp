// The service's decisions: sending limits, lockout counting, matching a code to its step.
#include "server/Policy.h"

#include <gtest/gtest.h>

#include <limits>

#include "wire/TokenCodeMath.h"

namespace zel::server {
namespace {

constexpr std::int64_t kNow = 1797592800;  // 2026-12-18 11:20:00 UTC
const SendLimits kLimits{300, 60, 3, 5, 8, 20};

struct SendCase {
    const char* name;
    PhoneRecord phone;
    ClientRecord client;  // the sends of the address, of its network, of the service
    SendVerdict expected;
};

// A locked record ends its lock at kNow + 1, the shortest lock still in force at kNow; 0 stands
// for no lock.
PhoneRecord record(std::int64_t lastSend, std::int64_t sendDay, std::int64_t daySends,
                   bool locked = false) {
    PhoneRecord r;
    r.lastSend = lastSend;
    r.sendDay = sendDay;
    r.daySends = daySends;
    r.lockedUntil = locked ? kNow + 1 : 0;
    return r;
}

// Whole days since the epoch, 20805 here, with 40800 s of the day already gone.
const std::int64_t kToday = kNow / 86400;

const SendCase kSends[] = {
    {"NeverSent", record(0, 0, 0), {}, SendVerdict::Send},
    {"Locked", record(0, 0, 0, true), {}, SendVerdict::Locked},
    {"LockedBeatsTooSoon", record(kNow - 1, kToday, 1, true), {}, SendVerdict::Locked},
    {"LockEnded",
     [] {
         auto r = record(0, 0, 0);
         r.lockedUntil = kNow;
         return r;
     }(),
     {},
     SendVerdict::Send},
    {"OneSecondAgo", record(kNow - 1, kToday, 1), {}, SendVerdict::TooSoon},
    {"FiftyNineSecondsAgo", record(kNow - 59, kToday, 1), {}, SendVerdict::TooSoon},
    {"SixtySecondsAgo", record(kNow - 60, kToday, 1), {}, SendVerdict::Send},
    {"ClockWentBack", record(kNow + 30, kToday, 1), {}, SendVerdict::TooSoon},
    {"PhoneCapReached", record(kNow - 600, kToday, 3), {}, SendVerdict::PhoneCapReached},
    {"PhoneCapOfYesterday", record(kNow - 600, kToday - 1, 3), {}, SendVerdict::Send},
    {"ClientCapReached", record(0, 0, 0), {5, 5, 5}, SendVerdict::ClientCapReached},
    {"ClientBelowCap", record(0, 0, 0), {4, 4, 4}, SendVerdict::Send},
    {"NetworkCapReached", record(0, 0, 0), {0, 8, 8}, SendVerdict::NetworkCapReached},
    {"NetworkBelowCap", record(0, 0, 0), {0, 7, 7}, SendVerdict::Send},
    {"TotalCapReached", record(0, 0, 0), {0, 0, 20}, SendVerdict::TotalCapReached},
    {"TotalBelowCap", record(0, 0, 0), {0, 0, 19}, SendVerdict::Send},
    {"PhoneCapBeforeTotal",
     record(kNow - 600, kToday, 3),
     {0, 0, 20},
     SendVerdict::PhoneCapReached},
};

class SendDecisionTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendDecisionTest, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(decideSend(c.phone, c.client, kNow, kLimits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sends, SendDecisionTest, ::testing::ValuesIn(kSends),
                         [](const auto& row) { return std::string(row.param.name); });

// When a refused send may be asked again: what the service puts in Retry-After.
TEST(PolicyTest, SendRetryAfterIsTheEndOfWhatRefused) {
    struct Row {
        const char* name;
        SendVerdict verdict;
        PhoneRecord phone;
        std::int64_t seconds;
    };
    PhoneRecord locked = record(kNow - 600, kToday, 1);
    locked.lockedUntil = kNow + 240;
    const std::int64_t toMidnight = (kToday + 1) * 86400 - kNow;  // 12:40:00 left of the day
    const Row rows[] = {
        {"Send", SendVerdict::Send, record(0, 0, 0), 0},
        {"OneSecondAgo", SendVerdict::TooSoon, record(kNow - 1, kToday, 1), 59},
        {"FiftyNineSecondsAgo", SendVerdict::TooSoon, record(kNow - 59, kToday, 1), 1},
        {"ClockWentBack", SendVerdict::TooSoon, record(kNow + 30, kToday, 1), 90},
        {"Locked", SendVerdict::Locked, locked, 240},
        {"PhoneCap", SendVerdict::PhoneCapReached, record(kNow - 600, kToday, 3), toMidnight},
        {"ClientCap", SendVerdict::ClientCapReached, record(0, 0, 0), toMidnight},
        {"NetworkCap", SendVerdict::NetworkCapReached, record(0, 0, 0), toMidnight},
        {"TotalCap", SendVerdict::TotalCapReached, record(0, 0, 0), toMidnight},
    };
    EXPECT_EQ(toMidnight, 12 * 3600 + 40 * 60);
    for (const Row& row : rows) {
        EXPECT_EQ(sendRetryAfter(row.verdict, row.phone, kNow, kLimits), row.seconds) << row.name;
    }
}

TEST(PolicyTest, RecordSendReplacesCodeAndCounts) {
    PhoneTxn txn;
    txn.phone = record(kNow - 86400, kToday - 1, 3);
    txn.phone.code = "111111";
    txn.client = {2, 7, 11};
    recordSend(txn, "222222", kNow, kLimits);
    EXPECT_EQ(txn.phone.code, "222222");
    EXPECT_EQ(txn.phone.codeExpires, kNow + 300);
    EXPECT_EQ(txn.phone.lastSend, kNow);
    EXPECT_EQ(txn.phone.sendDay, kToday);
    EXPECT_EQ(txn.phone.daySends, 1);  // a new day starts a new count
    EXPECT_EQ(txn.client.sends, 3);
    EXPECT_EQ(txn.client.networkSends, 8);
    EXPECT_EQ(txn.client.totalSends, 12);
    recordSend(txn, "333333", kNow + 60, kLimits);
    EXPECT_EQ(txn.phone.daySends, 2);
}

TEST(PolicyTest, UtcDayFloors) {
    EXPECT_EQ(utcDay(0), 0);
    EXPECT_EQ(utcDay(86399), 0);
    EXPECT_EQ(utcDay(86400), 1);
    // C++ division truncates toward zero and would put -1 in day 0; flooring puts it in day -1,
    // and -86401 in day -2.
    EXPECT_EQ(utcDay(-1), -1);
    EXPECT_EQ(utcDay(-86400), -1);
    EXPECT_EQ(utcDay(-86401), -2);
}

// The policy reads as ten failures, a base of 60 s and a ceiling of 3600 s. The seventh lock would
// be 60 * 64 = 3840 s and is cut to 3600.
TEST(PolicyTest, TenthConsecutiveFailureLocksForAGrowingTime) {
    const LockoutPolicy policy{10, 60, 3600};
    PhoneRecord phone;
    std::int64_t now = kNow;
    // Each round: nine failures leave the phone open, the tenth locks it for twice as long as
    // the round before, at most an hour; failures while locked count nothing.
    const std::int64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
    for (const std::int64_t duration : expected) {
        for (int i = 1; i <= 9; ++i) {
            EXPECT_FALSE(registerFailure(phone, now, policy)) << i;
            EXPECT_FALSE(isLocked(phone, now)) << i;
        }
        // registerFailure returns true just for the failure that sets the lock, not for those
        // before it or during it.
        EXPECT_TRUE(registerFailure(phone, now, policy));
        EXPECT_EQ(phone.lockedUntil, now + duration);
        EXPECT_TRUE(isLocked(phone, now + duration - 1));
        EXPECT_FALSE(registerFailure(phone, now + 1, policy)) << "already locked";
        EXPECT_EQ(phone.failures, 0);
        // Moves to the very second the lock ends, which is already open, so the next round can
        // start counting there.
        now += duration;
        EXPECT_FALSE(isLocked(phone, now));
    }
    // Must reset the doubling as well as the count; otherwise the next lock would again last 3600
    // s, not 60.
    clearFailures(phone);
    for (int i = 1; i <= 9; ++i) {
        registerFailure(phone, now, policy);
    }
    EXPECT_TRUE(registerFailure(phone, now, policy));
    EXPECT_EQ(phone.lockedUntil, now + 60) << "a success starts again from the base";
}

// With a base of 1 s the result is 2 to the power of the earlier lockouts, 1024 after ten. The
// largest possible count must reach the ceiling without the doubling overflowing on the way.
TEST(PolicyTest, LockoutDurationNeverOverflows) {
    const LockoutPolicy policy{1, 1, std::numeric_limits<std::int32_t>::max()};
    EXPECT_EQ(lockoutDuration(0, policy), 1);
    EXPECT_EQ(lockoutDuration(10, policy), 1024);
    EXPECT_EQ(lockoutDuration(std::numeric_limits<std::int64_t>::max(), policy), policy.maxS);
}

// With a threshold of one, the first failure on a fresh record already locks.
TEST(PolicyTest, LockAfterOne) {
    PhoneRecord phone;
    EXPECT_TRUE(registerFailure(phone, kNow, LockoutPolicy{1, 60, 60}));
    EXPECT_TRUE(isLocked(phone, kNow));
}

TEST(PolicyTest, MatchCodeFindsItsStep) {
    const std::string seed = makeTokenSeed("13812345678", "246810");
    const std::int64_t step = 9000000;
    const std::string code = tokenCodeForStep(seed, step);

    // Both ends of the step range are inclusive: the next call finds the code in a range of one
    // step, and a range starting one step later misses it.
    EXPECT_EQ(matchCode(seed, code, step - 1, step + 1, std::nullopt).step, step);
    EXPECT_EQ(matchCode(seed, code, step, step, std::nullopt).step, step);
    EXPECT_FALSE(matchCode(seed, code, step + 1, step + 3, std::nullopt).step);
    EXPECT_FALSE(matchCode(seed, code, step + 1, step + 3, std::nullopt).reused);

    // At or before the last accepted step: reused, not matched.
    const auto reused = matchCode(seed, code, step - 1, step + 1, step);
    EXPECT_FALSE(reused.step);
    EXPECT_TRUE(reused.reused);
    // The last accepted step is one earlier, so the code is still fresh and matches.
    EXPECT_EQ(matchCode(seed, code, step - 1, step + 1, step - 1).step, step);

    // Another seed's code of the same step does not match.
    const std::string other = tokenCodeForStep(makeTokenSeed("13812345678", "246811"), step);
    // Different seeds may happen to give equal codes; a match would then be correct, so the check
    // is skipped.
    if (other != code) {
        EXPECT_FALSE(matchCode(seed, other, step - 1, step + 1, std::nullopt).step);
    }
}

}  // namespace
}  // namespace zel::server
