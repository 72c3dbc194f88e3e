#pragma once
// The system log: one line per message, prefixed with a UTC timestamp, on standard error or in
// a log file. Never pass a secret (verification code, token seed, signature, code, request URL).
// A message's control characters are escaped ("\x1b"; a line break becomes a blank), so that a
// text from outside (a service's answer) can neither forge a line nor drive a terminal.
#include <cstddef>
#include <filesystem>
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

// Sends the lines to `file` (created mode 0600, never through a symbolic link) instead of
// standard error. When it would pass `maxBytes` it is renamed to "<file>.1", replacing the one
// before, and a new file is started: the log takes at most twice `maxBytes`. A file that cannot
// be opened loses its lines, never the caller's output. An empty path restores standard error.
void setLogFile(const std::filesystem::path& file, std::size_t maxBytes);

// The line as written: control characters escaped, line breaks as blanks.
std::string escapeControls(std::string_view message);
// A text from a stored file as a face prints it: every control character escaped, line breaks
// too ("\x0a"), so that a file cannot move the cursor, retitle the terminal or forge a line.
std::string printableText(std::string_view text);

}  // namespace zel
