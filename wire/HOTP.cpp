#include "wire/HOTP.h"

#include <array>
#include <cstdio>

namespace zel {

namespace {

// 10^1 .. 10^9, looked up by numDigits - 1; 10 digits take the truncated value unreduced.
constexpr std::array<std::int32_t, 9> kPowersOfTen = {
    10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

std::int32_t clampDigits(std::int32_t numDigits) {
    if (numDigits < 1) {
        return 1;
    }
    if (numDigits > 10) {
        return 10;
    }
    return numDigits;
}

}  // namespace

std::unique_ptr<HOTP> HOTP::hotpWithKey(crypto::Bytes key, UWord counter, std::int32_t numDigits) {
    return std::unique_ptr<HOTP>(new HOTP(std::move(key), counter, clampDigits(numDigits)));
}

HOTP::HOTP(crypto::Bytes key, UWord counter, std::int32_t numDigits)
    : key_(std::move(key)), counter_(counter), numDigits_(numDigits) {}

void HOTP::computePassword() {
    const std::string message = hotpMessage(counter_);
    const crypto::Sha1Digest h = crypto::hmacSha1(key_, crypto::bytesOf(message));
    dec_ = hotpDecimal(hotpTruncate(h), numDigits_);
}

std::string hotpMessage(std::uint64_t counter) {
    // "%d" of the low 32 bits read as signed: 2^32 - 1 is "-1", 2^32 + 5 is "5".
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter & 0xFFFFFFFFu));
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d", low);
    return std::string(text, static_cast<std::size_t>(n));
}

std::uint32_t hotpTruncate(const crypto::Sha1Digest& hmac) {
    const std::size_t o = hmac[19] & 0x0Fu;
    return (static_cast<std::uint32_t>(hmac[o] & 0x7Fu) << 24) |
           (static_cast<std::uint32_t>(hmac[o + 1]) << 16) |
           (static_cast<std::uint32_t>(hmac[o + 2]) << 8) | static_cast<std::uint32_t>(hmac[o + 3]);
}

std::string hotpDecimal(std::uint32_t truncated, std::int32_t numDigits) {
    // The clamp again: setNumDigits is a plain accessor, and the table must never be read
    // outside its bounds.
    const std::int32_t digits = clampDigits(numDigits);
    std::uint32_t d = truncated;
    if (digits <= 9) {
        d %= static_cast<std::uint32_t>(kPowersOfTen[static_cast<std::size_t>(digits - 1)]);
    }
    // "%0*d" for the 31-bit values truncation gives; unsigned so that no caller's value is UB.
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%0*u", digits, d);
    return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace zel
