#pragma once
// Verification codes: six decimal digits, every value equally likely.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zel::server {

// The largest multiple of 10^6 that a 32-bit draw can reach: 2^32 - (2^32 mod 10^6). Draws at
// or above it are refused, so the remainder mod 10^6 carries no bias.
inline constexpr std::uint32_t kCodeDrawLimit = 4294000000u;

// The code of one draw, or std::nullopt when the draw falls in the refused top range.
std::optional<std::string> codeFromDraw(std::uint32_t draw);

// Fills its argument with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// Draws until one is accepted (at most 64 draws; the chance of a refusal is 0.02 %).
// std::nullopt when the source fails.
std::optional<std::string> generateVerificationCode(const RandomSource& random);
// The same from the operating system's CSPRNG.
std::optional<std::string> generateVerificationCode();

}  // namespace zel::server
