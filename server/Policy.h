#pragma once
// The service's decisions over stored state, free of I/O: when a code may be sent, how failures
// lock a phone, which step a code belongs to.
#include <cstdint>
#include <optional>
#include <string>

#include "server/store/Store.h"

namespace zel::server {

struct SendLimits {
    std::int64_t codeTtl = 300;
    std::int64_t resendInterval = 60;
    std::int64_t capPhone = 10;
    std::int64_t capClient = 50;
    std::int64_t capNetwork = 200;  // of every address of one /24 or /64 together
    std::int64_t capTotal = 10000;  // of the whole service
};

enum class SendVerdict {
    Send,
    Locked,
    TooSoon,
    PhoneCapReached,
    ClientCapReached,
    NetworkCapReached,
    TotalCapReached,
};
const char* toString(SendVerdict verdict);

// The UTC day of an instant (floor division, so instants before 1970 do not share day 0).
std::int64_t utcDay(std::int64_t now);

// Whether a code may be sent now: not while locked, not twice within the resend interval, not
// beyond the daily caps of the phone, of the client address, of its network and of the service.
SendVerdict decideSend(const PhoneRecord& phone, const ClientRecord& client, std::int64_t now,
                       const SendLimits& limits);

// When a send refused with `verdict` at `now` may be asked again, in seconds from `now` (at
// least 1): the end of the resend interval, of the lockout, or of the UTC day for a daily cap.
// 0 for SendVerdict::Send.
std::int64_t sendRetryAfter(SendVerdict verdict, const PhoneRecord& phone, std::int64_t now,
                            const SendLimits& limits);

// Makes `code` the phone's one active code (replacing an earlier one) and counts the send.
void recordSend(PhoneTxn& txn, const std::string& code, std::int64_t now, const SendLimits& limits);

// Whether the phone is locked at `now`.
bool isLocked(const PhoneRecord& phone, std::int64_t now);

// How long the lockout after `lockouts` earlier ones lasts: base doubled each time, capped.
std::int64_t lockoutDuration(std::int64_t lockouts, const LockoutPolicy& policy);

// Counts one failed attempt at `now`; true when it is the one that locks the phone (the count
// then starts again, and the next lockout lasts longer).
bool registerFailure(PhoneRecord& phone, std::int64_t now, const LockoutPolicy& policy);

// A success: no failures, no lockout, the next one starts from the base duration.
void clearFailures(PhoneRecord& phone);

struct StepMatch {
    std::optional<std::int64_t>
        step;                 // the earliest step in range whose code matches, later than `after`
    bool reused = false;      // the code matched only steps at or before `after`
    std::size_t matches = 0;  // the steps in range whose code matches, `after` or not
};

// Looks for `code` among the steps from..to of `seed`. Every step of the range is computed and
// compared in constant time, whatever matches.
StepMatch matchCode(const std::string& seed, const std::string& code, std::int64_t from,
                    std::int64_t to, std::optional<std::int64_t> after);

}  // namespace zel::server
