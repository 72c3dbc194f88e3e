#pragma once
// The system log: one line per message on standard error, prefixed with a UTC timestamp.
// Never pass a secret (verification code, token seed, signature, code, request URL).
#include <functional>
#include <string>
#include <string_view>

namespace zel {

// Writes one line. Thread-safe: reachability monitors log from their own threads.
void logLine(std::string_view message);

// printf-style convenience for the formats the product logs ("%d", "statusCode=%d&Values=%s").
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Redirects every line to `sink` (tests capture the log this way); an empty function restores
// standard error. The sink receives the message without the timestamp.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

}  // namespace zel
