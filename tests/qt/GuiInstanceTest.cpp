// One desktop app per token home: a second start (another process) finds the first one's
// socket, has it raise its window and is told to leave; a socket left by a process that is gone
// is taken over; two token homes are two apps.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace zel::test
