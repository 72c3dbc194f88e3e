#include "platform/Log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace zel {

namespace {

// Never destroyed: reachability monitors may still log while the process runs its exit
// handlers, after function-local statics would have been torn down.
std::mutex& logMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

LogSink& logSink() {
    static auto* sink = new LogSink;
    return *sink;
}

std::string timestampUtc() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000000);
    return buffer;
}

}  // namespace

void logLine(std::string_view message) {
    std::lock_guard lock(logMutex());
    if (LogSink& sink = logSink()) {
        sink(message);
        return;
    }
    std::string line = timestampUtc();
    line += ' ';
    line += program_invocation_short_name;
    line += '[';
    line += std::to_string(::getpid());
    line += "] ";
    // One message is one line: a stray line break must not forge a second entry.
    for (char c : message) {
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<std::size_t>(needed));
    }
    va_end(args);
    logLine(text);
}

void setLogSink(LogSink sink) {
    std::lock_guard lock(logMutex());
    logSink() = std::move(sink);
}

}  // namespace zel
