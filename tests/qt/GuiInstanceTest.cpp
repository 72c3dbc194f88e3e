// One desktop app per token home: a second start (another process) finds the first one's
// socket, has it raise its window and is told to leave; a socket left by a process that is gone
// is taken over; two token homes are two apps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "qt/GuiInstance.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

using qt::GuiInstance;

// The role a second process gets for `home` (its exit status: 0 Second, 1 First).
pid_t claimInAnotherProcess(const std::filesystem::path& home) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::unique_ptr<GuiInstance> owned;
        ::_exit(GuiInstance::claim(home, owned) == GuiInstance::Role::Second ? 0 : 1);
    }
    return pid;
}

int exitStatusOf(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GuiInstanceTest, ASecondStartRaisesTheFirstAndLeaves) {
    TempDir home;
    std::unique_ptr<GuiInstance> first;
    ASSERT_EQ(GuiInstance::claim(home.path(), first), GuiInstance::Role::First);
    ASSERT_NE(first, nullptr);
    int raised = 0;
    first->listen([&raised] { ++raised; });

    const pid_t second = claimInAnotherProcess(home.path());
    ASSERT_TRUE(processEventsUntil([&] { return raised == 1; }, 10000));
    EXPECT_EQ(exitStatusOf(second), 0) << "the second start was not told to leave";

    // Another token home is another app.
    TempDir other;
    EXPECT_EQ(exitStatusOf(claimInAnotherProcess(other.path())), 1);
    EXPECT_EQ(raised, 1);
}

TEST(GuiInstanceTest, ASocketLeftByAProcessThatIsGoneIsTakenOver) {
    TempDir home;
    const std::string path = GuiInstance::socketPath(home.path());
    ASSERT_FALSE(path.empty());
    // A bound socket file nobody listens on, as a killed app leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    std::unique_ptr<GuiInstance> first;
    EXPECT_EQ(GuiInstance::claim(home.path(), first), GuiInstance::Role::First);
    EXPECT_NE(first, nullptr) << "the stale socket was not taken over";
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket outlived its app";
}

TEST(GuiInstanceTest, AnotherUsersSocketDoesNotSendThisAppAway) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    // A runtime folder every user may write in (XDG_RUNTIME_DIR=/tmp, as some setups leave it),
    // where another user listens on the name this token home's app would use.
    TempDir runtime;
    std::filesystem::permissions(runtime.path(),
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string saved = std::getenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    TempDir home;
    const std::string path = GuiInstance::socketPath(home.path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::umask(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0 || ::write(ready[1], "r", 1) != 1) {
            ::_exit(3);
        }
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            char buffer[16];
            (void)::read(client, buffer, sizeof buffer);
            ::close(client);
        }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user's listener did not start";
    ::close(ready[0]);

    std::unique_ptr<GuiInstance> owned;
    EXPECT_EQ(GuiInstance::claim(home.path(), owned), GuiInstance::Role::First)
        << "another user's socket told this app to leave";
    EXPECT_EQ(owned, nullptr);
    EXPECT_TRUE(std::filesystem::exists(path)) << "another user's socket was removed";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace zel::test
