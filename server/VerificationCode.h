#pragma once
// Verification codes: the long-term secret of a token's seed, so they carry the entropy of one.
// The default is 12 characters from the digits and upper-case letters without 0, O, 1 and I
// (32 symbols, 60 bits); "digits:N" gives N decimal digits where the SMS user must have digits.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace zel::server {

// The 32 symbols of the default format: nothing a reader confuses with another symbol.
inline constexpr std::string_view kUnambiguousSymbols = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

struct CodeFormat {
    bool digitsOnly = false;
    std::size_t length = 12;
};

// "alphanumeric:N" (N from 8 to 32) or "digits:N" (N from 6 to 32).
Result<CodeFormat> parseCodeFormat(std::string_view text);

// Fills its argument with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// Every symbol equally likely: a byte gives a symbol of the 32 by its low five bits, and a digit
// by its value mod 10 when below 250 (others are drawn again). std::nullopt when the source
// fails or keeps giving refused bytes.
std::optional<std::string> generateVerificationCode(const CodeFormat& format,
                                                    const RandomSource& random);
// The same from the operating system's CSPRNG.
std::optional<std::string> generateVerificationCode(const CodeFormat& format);

}  // namespace zel::server
