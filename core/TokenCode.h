#pragma once
// The token's current code: a time-based one-time password whose moving factor is the number
// of 60-second steps since the token epoch, under the SHA-1 of the token seed.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "core/Word.h"
#include "platform/Crypto.h"
#include "platform/Result.h"

namespace zel {

class Clock;
class TokenStore;

inline constexpr std::int64_t kStepSeconds = 60;

// "sn=%@&secret_key=%@": phone number and verification code exactly as typed.
std::string makeTokenSeed(const std::string& phone, const std::string& verificationCode);

// SHA-1 of the seed's bytes. An ASCII seed is hashed as its ASCII bytes; any other seed as its
// UTF-8 bytes, so that seeds with other characters keep distinct keys.
crypto::Sha1Digest tokenKey(const std::string& seed);

// Whole seconds of an instant, truncated toward zero (1000.9 gives 1000, -60.5 gives -60). An
// instant beyond the 64-bit range saturates and NaN gives 0, so no clock value is undefined.
inline std::int64_t truncatedSeconds(double now) {
    if (std::isnan(now)) {
        return 0;
    }
    if (now >= 0x1p63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (now < -0x1p63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(now);
}

// Step count for the instant `now` (seconds since 1970, with fraction) corrected by `offset`:
// trunc(now) + offset - epoch, divided by 60 truncating toward zero. `W` is the word width:
// the 32-bit form runs on the low 32 bits of the truncated time, as a 32-bit build does. The sum
// wraps around in the word's width, as the hardware's addition does.
template <typename W>
W stepCount(double now, W offset, std::int64_t epoch) {
    static_assert(std::is_same_v<W, std::int32_t> || std::is_same_v<W, std::int64_t>);
    using U = std::make_unsigned_t<W>;
    const std::int64_t seconds = truncatedSeconds(now);
    const auto t = static_cast<W>(
        static_cast<U>(static_cast<U>(seconds) + static_cast<U>(offset) - static_cast<U>(epoch)));
    return static_cast<W>(t / static_cast<W>(kStepSeconds));  // truncates toward zero
}

// The six-digit code of `seed` at `now` with `offset`: what ComputeTOTP gives at that instant.
std::string tokenCodeAt(const std::string& seed, Word offset, double now, std::int64_t epoch);

// Seconds until the code changes: 60 at the instant it changes, 1 in the last second of its
// step. The corrected time trunc(now) + offset - epoch decides, as it does for the code.
int secondsLeftInStep(double now, Word offset, std::int64_t epoch);

// The last seconds of a step in which the next step's code is shown beside the current one.
inline constexpr int kNextCodeSeconds = 10;
inline bool showsNextCode(int secondsLeft) {
    return secondsLeft <= kNextCodeSeconds;
}

// One computation of the current code and of the code that follows it.
struct TokenCodes {
    std::string code;  // the current step's six digits
    std::string next;  // the six digits shown once the countdown runs out
    int secondsLeft = 60;
    std::int64_t step = 0;  // the step count `code` is computed from
};

// The current and the next code of `seed` at `now` with `offset`. `next` is the code at the
// instant the countdown reaches 60: for every corrected time from the token epoch on, the code
// of step + 1.
TokenCodes tokenCodesAt(const std::string& seed, Word offset, double now, std::int64_t epoch);

// The six-digit code of a step count (its bits as the HOTP counter; a negative step count
// passed as its two's complement gives the message "-1", "-2", ...).
std::string tokenCodeForStep(const std::string& seed, std::uint64_t step);

// The code the password screen shows now: the seed from the token store's phone number and
// verification code, the persisted clock offset, `clock`'s instant. A verification code that
// cannot be read counts as the empty text, as a missing one does (the store logs the failure).
std::string currentTokenCode(TokenStore& store, const Clock& clock, std::int64_t epoch);

// Both codes of the stored token, with the same failure as readTokenCode.
Result<TokenCodes> readTokenCodes(TokenStore& store, const Clock& clock, std::int64_t epoch);

// The same derivation, but a credential store that fails (with no legacy copy of the
// verification code to fall back on) is a failure instead of the code of an empty secret.
Result<std::string> readTokenCode(TokenStore& store, const Clock& clock, std::int64_t epoch);

namespace MavTools {
// The current six-digit code of `seed` with the clock offset `offset` (seconds), read from the
// platform's clock and token epoch.
std::string ComputeTOTP(const std::string& seed, Word offset);
}  // namespace MavTools

}  // namespace zel
