// The ledger of signed stamps of a token home: what it reads, that it follows no link, and
// that its lock keeps processes apart.
#include "platform/SigningLedger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace zel {
namespace {

struct LedgerFile : ::testing::Test {
    test::TempDir home;
    std::filesystem::path file() const { return home / "last-signed"; }
    // The stamp `choose` was given, "-" for none, after `content` was in the file.
    std::string lastAfter(const std::string& content) {
        home.write("last-signed", content);
        std::string seen;
        EXPECT_TRUE(FileSigningLedger(file())
                        .record([&](const std::optional<std::string>& last) {
                            seen = last.value_or("-");
                            return std::string("1766059200");
                        })
                        .ok());
        return seen;
    }
};

TEST_F(LedgerFile, RecordsTheStampAndReadsOnlyAStampBack) {
    FileSigningLedger ledger(file());
    std::optional<std::string> seen = std::string("unset");
    ASSERT_TRUE(ledger.record([&](const std::optional<std::string>& last) {
        seen = last;
        return std::string("1766059200");
    }));
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_EQ(home.read("last-signed"), "1766059200\n");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    struct Row {
        const char* content;
        const char* last;
    };
    const Row rows[] = {
        {"1766059201\n", "1766059201"},
        {"1766059201", "1766059201"},
        {"", "-"},
        {"garbage\n", "-"},
        {"-5\n", "-"},
        {"123456789012345678901\n", "-"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(lastAfter(row.content), row.last) << row.content;
    }
}

TEST_F(LedgerFile, FollowsNoSymbolicLink) {
    home.write("elsewhere", "keep me");
    std::filesystem::create_symlink(home / "elsewhere", file());
    ASSERT_TRUE(FileSigningLedger(file()).record(
        [](const std::optional<std::string>&) { return std::string("1766059200"); }));
    EXPECT_EQ(home.read("elsewhere"), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(home.read("last-signed"), "1766059200\n");
}

TEST_F(LedgerFile, AFolderInItsPlaceIsAFailure) {
    std::filesystem::create_directory(file());
    Status s = FileSigningLedger(file()).record(
        [](const std::optional<std::string>&) { return std::string("1"); });
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error().find("last-signed"), std::string::npos) << s.error();
}

TEST_F(LedgerFile, ItsLockKeepsProcessesApart) {
    // Each child reads the last stamp and records the next: without the lock two would read
    // the same one and a count would be lost.
    constexpr int kChildren = 8;
    constexpr int kRounds = 50;
    home.write("last-signed", "0\n");
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            FileSigningLedger ledger(file());
            for (int r = 0; r < kRounds; ++r) {
                Status s = ledger.record([](const std::optional<std::string>& last) {
                    const long n = last ? std::stol(*last) : -1000000;
                    ::usleep(50);  // widens the gap a missing lock would let another in
                    return std::to_string(n + 1);
                });
                if (!s) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(home.read("last-signed"), std::to_string(kChildren * kRounds) + "\n");
}

TEST_F(LedgerFile, ALockHeldWithoutEndIsAFailureNotAWaitWithoutEnd) {
    // Another process stopped while it held the lock (a `zeltoken` suspended in its wait).
    home.write("last-signed", "1766059200\n");
    const int holder = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    bool chose = false;
    Status s = FileSigningLedger(file(), std::chrono::milliseconds(30))
                   .record([&](const std::optional<std::string>&) {
                       chose = true;
                       return std::string("1766059201");
                   });
    ::close(holder);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error().find("another process holds its lock"), std::string::npos) << s.error();
    EXPECT_FALSE(chose);
    EXPECT_EQ(home.read("last-signed"), "1766059200\n");
}

TEST(MemoryLedger, GivesTheLastStampBack) {
    MemorySigningLedger ledger;
    std::optional<std::string> seen = std::string("unset");
    auto choose = [&](const std::optional<std::string>& last) {
        seen = last;
        return std::string("42");
    };
    ASSERT_TRUE(ledger.record(choose));
    EXPECT_EQ(seen, std::nullopt);
    ASSERT_TRUE(ledger.record(choose));
    EXPECT_EQ(seen, std::optional<std::string>("42"));
}

}  // namespace
}  // namespace zel
