#pragma once
// The token's current code: a time-based one-time password whose moving factor is the number
// of 60-second steps since the token epoch, under the SHA-1 of the token seed.
#include <cstdint>
#include <string>

#include "core/Word.h"
#include "platform/Crypto.h"

namespace zel {

inline constexpr std::int64_t kStepSeconds = 60;

// "sn=%@&secret_key=%@": phone number and verification code exactly as typed.
std::string makeTokenSeed(const std::string& phone, const std::string& verificationCode);

// SHA-1 of the seed's bytes. An ASCII seed is hashed as its ASCII bytes; any other seed as its
// UTF-8 bytes, so that seeds with other characters keep distinct keys.
crypto::Sha1Digest tokenKey(const std::string& seed);

// Step count for the instant `now` (seconds since 1970, with fraction) corrected by `offset`:
// trunc(now) + offset - epoch, divided by 60 truncating toward zero. `W` is the word width:
// the 32-bit form runs on the low 32 bits of the truncated time, as a 32-bit build does.
template <typename W>
W stepCount(double now, W offset, std::int64_t epoch) {
    const auto seconds = static_cast<std::int64_t>(now);  // truncation toward zero
    const auto t = static_cast<W>(static_cast<W>(seconds) + offset - static_cast<W>(epoch));
    return static_cast<W>(t / static_cast<W>(kStepSeconds));
}

// The six-digit code of `seed` at `now` with `offset`: what ComputeTOTP gives at that instant.
std::string tokenCodeAt(const std::string& seed, Word offset, double now, std::int64_t epoch);

// The six-digit code of a step count.
std::string tokenCodeForStep(const std::string& seed, std::uint64_t step);

namespace MavTools {
// The current six-digit code of `seed` with the clock offset `offset` (seconds), read from the
// platform's clock and token epoch.
std::string ComputeTOTP(const std::string& seed, Word offset);
}  // namespace MavTools

}  // namespace zel
