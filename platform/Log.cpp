/*
 * Turns each message into one timestamped line and appends it to standard error or to a file that
 * is rotated by size. logf formats its text and hands it to logLine, which either calls the sink
 * or builds the line for writeLine. The sink and the file state are shared by all threads, so
 * logLine and both setters hold the same mutex. setLogFile only records the path; the first line
 * written afterwards opens the file.
 */
#include "platform/Log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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

struct LogFile {
    std::string path;  // empty: standard error
    std::size_t maxBytes = 0;
    int fd = -1;
    // Starts at the length found on opening and grows with each line, which saves an fstat per
    // line.
    std::size_t size = 0;
};

LogFile& logFile() {
    static auto* file = new LogFile;
    return *file;
}

void closeLogFile(LogFile& file) {
    if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
    }
}

bool openLogFile(LogFile& file) {
    file.fd =
        ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file.fd < 0) {
        return false;
    }
    struct stat st {};
    // Rotation relies on a meaningful length and a renameable file, so anything but a regular file
    // is refused. Closing resets fd to -1, and the next line tries again.
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeLogFile(file);
        return false;
    }
    file.size = static_cast<std::size_t>(st.st_size);
    return true;
}

// write may accept only part of the text, so the loop continues with the remainder. An interrupted
// call is repeated; any other error drops what is left.
void writeAll(int fd, std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void writeLine(const std::string& line) {
    LogFile& file = logFile();
    if (file.path.empty()) {
        writeAll(STDERR_FILENO, line);
        return;
    }
    if (file.fd < 0 && !openLogFile(file)) {
        return;
    }
    // With maxBytes 100 and size 90, a 10-byte line still fits and an 11-byte one rotates. An
    // empty file takes even an oversized line, since rotating it would gain no room.
    if (file.size > 0 && file.size + line.size() > file.maxBytes) {
        // An open descriptor would follow the renamed file; closing it lets openLogFile create a
        // new one under the original path.
        closeLogFile(file);
        const std::string older = file.path + ".1";
        ::rename(file.path.c_str(), older.c_str());
        if (!openLogFile(file)) {
            return;
        }
    }
    writeAll(file.fd, line);
    file.size += line.size();
}

std::string timestampUtc() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char buffer[96];
    // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are cut to milliseconds, so 7999999
    // prints as ".007".
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000000);
    return buffer;
}

}  // namespace

std::string escapeControls(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Where char is signed, UTF-8 bytes would be negative and pass the test for values below
        // 0x20.
        const auto c = static_cast<unsigned char>(message[i]);
        char hex[8];
        if (c == '\n' || c == '\r') {
            out += ' ';  // one message is one line: a line break must not forge a second entry
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else if (c == 0xc2 && i + 1 < message.size() &&
                   static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the C1 controls a terminal also obeys (CSI, OSC).
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(message[i + 1]));
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Line breaks are spelled out first because escapeControls would turn them into blanks. The
// inserted text is printable, so the second pass leaves it alone.
std::string printableText(std::string_view text) {
    std::string breaks;
    breaks.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            breaks += "\\x0a";
        } else if (c == '\r') {
            breaks += "\\x0d";
        } else {
            breaks += c;
        }
    }
    return escapeControls(breaks);
}

void logLine(std::string_view message) {
    std::lock_guard lock(logMutex());
    if (LogSink& sink = logSink()) {
        // Runs with the mutex held, so a sink must not log or call either setter: the mutex is not
        // recursive. It gets the message before escaping.
        sink(message);
        return;
    }
    std::string line = timestampUtc();
    line += ' ';
    line += program_invocation_short_name;
    line += '[';
    line += std::to_string(::getpid());
    line += "] ";
    line += escapeControls(message);
    line += '\n';
    writeLine(line);
}

void logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring consumes an argument list, so it uses a copy and leaves args for the real
    // formatting.
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        // One byte more for the terminating NUL, which the assign below leaves out. When needed is
        // zero or negative, an empty message is logged.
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

void setLogFile(const std::filesystem::path& file, std::size_t maxBytes) {
    std::lock_guard lock(logMutex());
    LogFile& current = logFile();
    // Must happen when the path changes: with the old descriptor still open, writeLine would keep
    // adding to the previous file.
    closeLogFile(current);
    current.path = file.string();
    current.maxBytes = maxBytes;
    current.size = 0;
}

}  // namespace zel
