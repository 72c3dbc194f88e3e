#pragma once
// The time answer: "yyyy-MM-dd HH:mm:ss" read as UTC, and the offset arithmetic of calibration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

// Seconds since 1970 of the exact pattern, read as UTC; std::nullopt for anything else (another
// length, a missing separator, a month 13, a February 30, a trailing character).
std::optional<std::int64_t> parseUtcTimestamp(std::string_view text);
// The same pattern for an instant (the reference service's answer, log lines).
std::string formatUtcTimestamp(std::int64_t seconds);

// server - phone, truncated toward zero; std::nullopt when it leaves the signed 32-bit range
// (the process-wide copy could not hold it).
std::optional<std::int64_t> clockOffsetFrom(std::int64_t serverSeconds, double phoneNow);

}  // namespace zel
