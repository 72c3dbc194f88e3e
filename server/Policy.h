#pragma once
// The service's decisions over stored state, free of I/O: when a code may be sent, how failures
// lock a phone, which step a code belongs to.
#include <cstdint>
#include <optional>
#include <string>

#include "server/Store.h"

namespace zel::server {

struct SendLimits {
    std::int64_t codeTtl = 300;
    std::int64_t resendInterval = 60;
    std::int64_t capPhone = 10;
    std::int64_t capClient = 50;
};

enum class SendVerdict { Send, Locked, TooSoon, PhoneCapReached, ClientCapReached };
const char* toString(SendVerdict verdict);

// The UTC day of an instant (floor division, so instants before 1970 do not share day 0).
std::int64_t utcDay(std::int64_t now);

// Whether a code may be sent now: not while locked, not twice within the resend interval, not
// beyond the daily caps of the phone and of the client address.
SendVerdict decideSend(const PhoneRecord& phone, const ClientRecord& client, std::int64_t now,
                       const SendLimits& limits);

// Makes `code` the phone's one active code (replacing an earlier one) and counts the send.
void recordSend(PhoneTxn& txn, const std::string& code, std::int64_t now, const SendLimits& limits);

// Counts one failed attempt; true when it is the one that locks the phone.
bool registerFailure(PhoneRecord& phone, std::int64_t lockAfter);

struct StepMatch {
    std::optional<std::int64_t>
        step;             // the earliest step in range whose code matches, later than `after`
    bool reused = false;  // the code matched only steps at or before `after`
};

// Looks for `code` among the steps from..to of `seed`. Every step of the range is computed and
// compared in constant time, whatever matches.
StepMatch matchCode(const std::string& seed, const std::string& code, std::int64_t from,
                    std::int64_t to, std::optional<std::int64_t> after);

}  // namespace zel::server
