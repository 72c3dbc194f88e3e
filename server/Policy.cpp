/*
 * Decides when a code may be sent, when a phone is locked and which time step a token code belongs
 * to. The functions work on the records handed to them and read no clock, so the caller supplies
 * now in seconds. decideSend() gives a verdict, sendRetryAfter() turns it into a wait, and
 * recordSend() books a send into the counters that the next decision reads. registerFailure() and
 * clearFailures() keep the failure counts and the lockedUntil that isLocked() tests.
 */
#include "server/Policy.h"

#include <algorithm>

#include "platform/Crypto.h"
#include "wire/TokenCodeMath.h"

namespace zel::server {

const char* toString(SendVerdict verdict) {
    switch (verdict) {
        case SendVerdict::Send:
            return "send";
        case SendVerdict::Locked:
            return "phone locked";
        case SendVerdict::TooSoon:
            return "a code was sent less than the resend interval ago";
        case SendVerdict::PhoneCapReached:
            return "daily limit of this phone reached";
        case SendVerdict::ClientCapReached:
            return "daily limit of this client reached";
        case SendVerdict::NetworkCapReached:
            return "daily limit of this client's network reached";
        case SendVerdict::TotalCapReached:
            return "daily limit of the service reached";
    }
    return "unknown";
}

std::int64_t utcDay(std::int64_t now) {
    constexpr std::int64_t kDay = 86400;
    // Rounds down before 1970 too: -1 and -86400 give day -1, -86401 gives -2, where plain
    // division would put -1 on day 0.
    return now >= 0 ? now / kDay : -((-now + kDay - 1) / kDay);
}

SendVerdict decideSend(const PhoneRecord& phone, const ClientRecord& client, std::int64_t now,
                       const SendLimits& limits) {
    // The first check that refuses names the reason, so a lock hides a reached cap.
    if (isLocked(phone, now)) {
        return SendVerdict::Locked;
    }
    // A lastSend of 0 means no send yet. With an interval of 60 and a send at 1000, 1059 is
    // refused and 1060 passes.
    if (phone.lastSend != 0 && now - phone.lastSend < limits.resendInterval) {
        return SendVerdict::TooSoon;
    }
    // A count left from another day is ignored here and reset by recordSend(). The client's counts
    // carry no day, so they must be today's when passed in.
    if (phone.sendDay == utcDay(now) && phone.daySends >= limits.capPhone) {
        return SendVerdict::PhoneCapReached;
    }
    if (client.sends >= limits.capClient) {
        return SendVerdict::ClientCapReached;
    }
    if (client.networkSends >= limits.capNetwork) {
        return SendVerdict::NetworkCapReached;
    }
    if (client.totalSends >= limits.capTotal) {
        return SendVerdict::TotalCapReached;
    }
    return SendVerdict::Send;
}

std::int64_t sendRetryAfter(SendVerdict verdict, const PhoneRecord& phone, std::int64_t now,
                            const SendLimits& limits) {
    std::int64_t until = now;
    switch (verdict) {
        case SendVerdict::Send:
            return 0;
        case SendVerdict::Locked:
            until = phone.lockedUntil;
            break;
        case SendVerdict::TooSoon:
            until = phone.lastSend + limits.resendInterval;
            break;
        case SendVerdict::PhoneCapReached:
        case SendVerdict::ClientCapReached:
        case SendVerdict::NetworkCapReached:
        case SendVerdict::TotalCapReached:
            // The next UTC midnight: at 90000, in day 1, that is 172800, a wait of 82800 s.
            until = (utcDay(now) + 1) * 86400;
            break;
    }
    // A refusal gives at least 1 s, even if its end has just passed.
    return std::max<std::int64_t>(until - now, 1);
}

void recordSend(PhoneTxn& txn, const std::string& code, std::int64_t now,
                const SendLimits& limits) {
    PhoneRecord& phone = txn.phone;
    const std::int64_t day = utcDay(now);
    // Must come before the increment, so that the first send of a day leaves a count of 1.
    if (phone.sendDay != day) {
        phone.sendDay = day;
        phone.daySends = 0;
    }
    ++phone.daySends;
    phone.lastSend = now;
    phone.code = code;
    phone.codeExpires = now + limits.codeTtl;
    ++txn.client.sends;
    ++txn.client.networkSends;
    ++txn.client.totalSends;
}

bool isLocked(const PhoneRecord& phone, std::int64_t now) {
    return phone.lockedUntil > now;
}

std::int64_t lockoutDuration(std::int64_t lockouts, const LockoutPolicy& policy) {
    std::int64_t duration = policy.baseS;
    // Doubles once per earlier lockout and stops at the cap, so it cannot run away: with base 60
    // and maximum 1000, 0 lockouts give 60, 3 give 480 and 5 give 1000.
    for (std::int64_t i = 0; i < lockouts && duration < policy.maxS; ++i) {
        duration *= 2;
    }
    return std::min(duration, policy.maxS);
}

bool registerFailure(PhoneRecord& phone, std::int64_t now, const LockoutPolicy& policy) {
    if (isLocked(phone, now)) {
        return false;  // a locked phone answers before anything is compared
    }
    ++phone.failures;
    if (phone.failures < policy.failures) {
        return false;
    }
    // Uses the count before it is raised, so the first lock lasts the base time. Failures start
    // again at 0 after it, while lockouts stays and makes the next lock longer.
    phone.lockedUntil = now + lockoutDuration(phone.lockouts, policy);
    ++phone.lockouts;
    phone.failures = 0;
    return true;
}

void clearFailures(PhoneRecord& phone) {
    phone.failures = 0;
    phone.lockouts = 0;
    phone.lockedUntil = 0;
}

StepMatch matchCode(const std::string& seed, const std::string& code, std::int64_t from,
                    std::int64_t to, std::optional<std::int64_t> after) {
    StepMatch match;
    // Runs on after a match, so matches counts every equal step. For steps 10 to 14 with after at
    // 11, matches at 11 and 13 give step 13 and reused false; a match at 11 alone gives no step
    // and reused true. The range must not start below 0, since the cast would wrap it to a huge
    // step.
    for (std::int64_t step = from; step <= to; ++step) {
        const std::string expected = tokenCodeForStep(seed, static_cast<std::uint64_t>(step));
        if (!crypto::constantTimeEquals(expected, code)) {
            continue;
        }
        ++match.matches;
        if (after && step <= *after) {
            match.reused = true;
        } else if (!match.step) {
            match.step = step;
        }
    }
    if (match.step) {
        match.reused = false;
    }
    return match;
}

}  // namespace zel::server
