#pragma once
// The arithmetic of the token's code, shared by the token and the reference service: a
// time-based one-time password whose moving factor is the number of 60-second steps since the
// token epoch, under the SHA-1 of the token seed. Time is an argument; nothing here reads a
// clock or a store.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "platform/Crypto.h"
#include "wire/Word.h"

namespace zel {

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

// The six-digit code of a step count (its bits as the HOTP counter; a negative step count
// passed as its two's complement gives the message "-1", "-2", ...).
std::string tokenCodeForStep(const std::string& seed, std::uint64_t step);

}  // namespace zel
