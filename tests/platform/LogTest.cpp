/*
 * Checks the log's two outlets and what it does to a message on the way: formatting, the line
 * prefix, and escaping of control characters. Some tests capture bare messages through LogCapture;
 * others point the process's standard error at a file, log, restore it and match the lines read
 * back against one shared pattern. The last two give the log a file of its own with a size limit.
 * Standard error, the time zone and the log file belong to the whole process, so the tests that
 * change them put them back.
 */
#include "platform/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

// Sends standard error to a file for the lifetime of the object.
class StderrToFile {
public:
    explicit StderrToFile(const std::filesystem::path& file) : file_(file) {
        // The duplicate must be taken before standard error is replaced, as it is the only way
        // back to the old target.
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    // A copy would hold the same saved descriptor and close it a second time.
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    std::vector<std::string> lines() {
        // Standard error is put back before reading, so failure messages of the checks that follow
        // go to the real one. Later log lines no longer reach the file.
        restore();
        std::ifstream in(file_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(line);
        }
        return out;
    }

private:
    void restore() {
        // Runs from lines() and again from the destructor; saved_ is -1 after the first time, so
        // the second does nothing.
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

// The date and time take up groups 1 to 6, so a group inside message starts at 7. message is
// itself a regular expression, and its special characters have to be escaped by the caller.
std::regex linePattern(const std::string& message) {
    return std::regex(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.\d{3} )" +
                      std::string(program_invocation_short_name) + R"(\[)" +
                      std::to_string(::getpid()) + R"(\] )" + message + "$");
}

TEST(LogTest, SinkReceivesTheBareMessage) {
    test::LogCapture capture;
    logLine("plain line");
    logf("statusCode=%d&Values=%s", 202, "ok");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"plain line", "statusCode=202&Values=ok"}));
}

TEST(LogTest, LongFormattedMessageIsWhole) {
    test::LogCapture capture;
    // Far longer than a buffer of ordinary fixed size, so a formatter that did not grow to fit
    // would cut it.
    std::string big(10000, 'x');
    logf("[%s]", big.c_str());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "[" + big + "]");
}

std::time_t realtimeSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST(LogTest, StandardErrorLineHasUtcTimestampProgramAndPid) {
    // A zone far from UTC, so that local time would show.
    const char* oldTz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards oldTz serves only
    // to tell an unset variable from an empty one.
    std::string saved = oldTz != nullptr ? oldTz : "";
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
    test::TempDir dir;
    StderrToFile redirect(dir / "stderr");
    // The log stamps lines from CLOCK_REALTIME; time() may read a coarser clock that lags it.
    std::time_t before = realtimeSeconds();
    logLine("hello 世界");
    logLine("two\nlines\rhere");
    std::time_t after = realtimeSeconds();
    auto lines = redirect.lines();
    if (oldTz != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    ASSERT_EQ(lines.size(), 2u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, linePattern("hello 世界"))) << lines[0];
    std::tm stamp{};
    // std::tm counts years from 1900 and months from 0.
    stamp.tm_year = std::stoi(match[1]) - 1900;
    stamp.tm_mon = std::stoi(match[2]) - 1;
    stamp.tm_mday = std::stoi(match[3]);
    stamp.tm_hour = std::stoi(match[4]);
    stamp.tm_min = std::stoi(match[5]);
    stamp.tm_sec = std::stoi(match[6]);
    // timegm reads the fields as UTC whatever TZ says. Kathmandu is 5:45 ahead, so a stamp in
    // local time would be off by 20700 seconds and fall outside before and after.
    std::time_t logged = ::timegm(&stamp);
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
    // A line break inside a message must not start a forged second entry.
    EXPECT_TRUE(std::regex_match(lines[1], linePattern("two lines here"))) << lines[1];
}

TEST(LogTest, LinesFromManyThreadsNeverInterleave) {
    test::TempDir dir;
    StderrToFile redirect(dir / "stderr");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop changes it while the thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                logf("thread %d line %d %s", t, i,
                     std::string(100, 'a' + static_cast<char>(t)).c_str());
            }
        });
    }
    // All writers must be done before lines() takes the file away from standard error.
    for (auto& thread : threads) {
        thread.join();
    }
    auto lines = redirect.lines();
    ASSERT_EQ(lines.size(), 1600u);
    // Group 7 is the thread's digit and group 8 its letter. \8{99} asks for the same letter 99
    // more times, 100 in all, so a line with another thread's text mixed in does not match.
    std::regex pattern = linePattern(R"(thread (\d) line \d+ ([a-h])\8{99})");
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
        // Ties the two halves of a line together: thread 3 must carry the letter 'a' + 3, which is
        // 'd'.
        EXPECT_EQ(match[8].str()[0], 'a' + (match[7].str()[0] - '0')) << line;
    }
}

// A hostile service's answer reaches the log: its escape sequences (clear the screen, set the
// window title, write the clipboard, the C1 CSI form) arrive escaped, never raw.
TEST(LogTest, ControlCharactersAreEscaped) {
    test::TempDir dir;
    StderrToFile redirect(dir / "stderr");
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
    // and the 3 and 1 of "31m" would become part of it. The bytes C2 9B are U+009B in UTF-8.
    logf("statusCode=%d&Values=%s", 200,
         "\x1b[2J\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x07\xc2\x9b"
         "31m\x7f\tend 世界");
    auto lines = redirect.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], linePattern(R"(statusCode=200&Values=\\x1b\[2J\\x1b\]0;owned\\x07\\x1b\]52;c;)"
                              R"(ZWNobyBoaQ==\\x07\\u009b31m\\x7f\\x09end 世界)")))
        << lines[0];
    for (char c : lines[0]) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_FALSE(u < 0x20 || u == 0x7f) << "raw control " << int(u) << " in " << lines[0];
    }
    // The loop above cannot see this one, as both its bytes lie above 0x7F.
    EXPECT_EQ(lines[0].find("\xc2\x9b"), std::string::npos);
}

TEST(LogTest, LogFileIsPrivateBoundedAndRotated) {
    test::TempDir dir;
    const auto file = dir / "zeltoken.log";
    setLogFile(file, 1000);
    StderrToFile redirect(dir / "stderr");
    // 40 messages of 48 characters make 1920 bytes even without a prefix, so a limit of 1000
    // forces at least one rotation.
    for (int i = 0; i < 40; ++i) {
        logf("line %02d %s", i, std::string(40, 'x').c_str());
    }
    // An empty path ends logging to the file; the setting is global and would otherwise reach the
    // tests that follow.
    setLogFile({}, 0);
    EXPECT_TRUE(redirect.lines().empty()) << "nothing on standard error";
    EXPECT_EQ(test::modeOf(file) & 0777, 0600u);
    const auto size = std::filesystem::file_size(file);
    const auto older = std::filesystem::file_size(dir / "zeltoken.log.1");
    EXPECT_LE(size, 1000u);
    EXPECT_LE(older, 1000u);
    EXPECT_GT(older, 900u) << "rotated when full, not before";
    // The newest line is last in the file, and the one before the rotation ends zeltoken.log.1.
    const std::string text = dir.read("zeltoken.log");
    EXPECT_NE(text.find("line 39 "), std::string::npos);
    EXPECT_EQ(text.find("line 00 "), std::string::npos);
    // Only one older file is kept, with no second generation beside it; "stderr" is there because
    // of the redirect.
    EXPECT_EQ(test::namesIn(dir.path()),
              (std::set<std::string>{"stderr", "zeltoken.log", "zeltoken.log.1"}));
}

TEST(LogTest, ALogFileThatIsASymbolicLinkIsNotWrittenThrough) {
    test::TempDir dir;
    dir.write("target", "keep\n");
    std::filesystem::create_symlink(dir / "target", dir / "zeltoken.log");
    setLogFile(dir / "zeltoken.log", 1000);
    logLine("never written");
    setLogFile({}, 0);
    // The link's target must keep its bytes: a log that followed the link would have added to a
    // file somebody else chose.
    EXPECT_EQ(dir.read("target"), "keep\n");
}

}  // namespace
}  // namespace zel
