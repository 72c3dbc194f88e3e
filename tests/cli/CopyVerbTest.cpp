// Black-box: `zeltoken code --copy` on a private X server (Xvfb) puts the printed code on the
// clipboard through zeltoken-clip, read back with xclip; on a private Wayland compositor (weston
// on that X server: its headless backend has no seat, so no client there can take the
// selection) through wl-copy, read back with wl-paste; without a display it says so. The
// clearing itself runs on the injected clock in tests/qt/QtClipboardTest.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/RunProcess.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

// Xvfb on a display number of its choosing (-displayfd), stopped in the destructor.
class PrivateXServer {
public:
    // Starts the server and blocks until it has reported its display number, so a constructed
    // object is either ready for clients or has an empty display().
    PrivateXServer() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        // The pipe is made without close-on-exec, so Xvfb inherits the write end under this same
        // descriptor number and can be told it as plain text.
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd,   "-screen", "0",
                                         "640x480x24",    "-nolisten",  "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        // This process has closed its own copy of the write end by now, so an Xvfb that exits
        // early gives end of file and ends the loop; with that copy open the read would block
        // forever.
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        // A report of "99" and a newline becomes ":99"; no report leaves display_ empty, which the
        // test asserts against.
        if (!number.empty()) {
            display_ = ":" + number;
        }
    }
    ~PrivateXServer() {
        // The guard matters: kill with a pid of -1 would signal every process this user may
        // signal. The waitpid then reaps the child so no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// weston with a seat (its X11 backend on `x`), listening on a socket in a private runtime
// folder; stopped in the destructor.
class PrivateWayland {
public:
    explicit PrivateWayland(const std::string& xDisplay) {
        ::chmod(runtime_.path().c_str(), 0700);
        const std::string runtime = "XDG_RUNTIME_DIR=" + runtime_.path().string();
        const std::string display = "DISPLAY=" + xDisplay;
        std::vector<std::string> args = {"/usr/bin/weston", "--backend=x11-backend.so",
                                         "--socket=zel-wayland", "--width=320", "--height=240"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> env = {const_cast<char*>(runtime.c_str()),
                                  const_cast<char*>(display.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its clients go with it
        if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // Ready once its socket is there (a bounded wait for a process to start, not for time).
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            if (std::filesystem::exists(runtime_ / "zel-wayland")) {
                ready_ = true;
                break;
            }
            ::usleep(10000);
        }
    }
    ~PrivateWayland() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::vector<std::string> env() const {
        return {"WAYLAND_DISPLAY=zel-wayland", "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                "DISPLAY="};
    }

private:
    test::TempDir runtime_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class CopyVerbTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.write("settings.ini", "credential_store = file\nclipboard_clear_s = 0\n");
        home_.write("preferences.json", R"({"sn":"13800138000","secr":"482913"})");
    }
    // Both display variables are always passed, even when empty, because runProcess lets them
    // replace inherited ones; otherwise the desktop session of whoever runs the tests could be
    // used.
    test::ProcessOutcome run(const std::vector<std::string>& args, const std::string& display) {
        std::vector<std::string> argv = {ZEL_ZELTOKEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProcess(argv, {"ZELTOKEN_HOME=" + home_.path().string(),
                                       "DISPLAY=" + display, "WAYLAND_DISPLAY="});
    }
    test::TempDir home_;
};

TEST_F(CopyVerbTest, TheCopiedCodeIsThePrintedOne) {
    PrivateXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    for (const char* form : {"", "--next"}) {
        std::vector<std::string> args = {"code", "--copy"};
        if (*form != '\0') {
            args.emplace_back(form);
        }
        const test::ProcessOutcome r = run(args, x.display());
        ASSERT_EQ(r.status, 0) << form << ": " << r.err;
        ASSERT_EQ(r.out.size(), 7u) << r.out;
        EXPECT_NE(r.err.find("zeltoken: 已复制"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(r.out.substr(0, 6)), std::string::npos) << "the code is not logged";
        const test::ProcessOutcome clip = test::runProcess(
            {"/usr/bin/xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + x.display()});
        EXPECT_EQ(clip.status, 0) << clip.err;
        EXPECT_EQ(clip.out, r.out.substr(0, 6)) << form;
    }
}

TEST_F(CopyVerbTest, UnderWaylandTheCodeGoesThroughWlCopyAndIsReadBack) {
    PrivateXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    PrivateWayland wayland(x.display());
    ASSERT_TRUE(wayland.ready()) << "weston did not start";
    std::vector<std::string> env = wayland.env();
    env.push_back("ZELTOKEN_HOME=" + home_.path().string());
    const test::ProcessOutcome r = test::runProcess({ZEL_ZELTOKEN_BINARY, "code", "--copy"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 7u) << r.out;
    EXPECT_NE(r.err.find("zeltoken: 已复制"), std::string::npos) << r.err;
    std::vector<std::string> pasteEnv = wayland.env();
    const test::ProcessOutcome clip = test::runProcess({"/usr/bin/wl-paste", "-n"}, pasteEnv);
    EXPECT_EQ(clip.status, 0) << clip.err;
    EXPECT_EQ(clip.out, r.out.substr(0, 6));

    // Without wl-copy there is no way to take the selection: it says so and fails.
    env.push_back("PATH=/nonexistent");
    const test::ProcessOutcome none =
        test::runProcess({ZEL_ZELTOKEN_BINARY, "code", "--copy"}, env);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("wl-copy"), std::string::npos) << none.err;
}

TEST_F(CopyVerbTest, WithoutADisplayItSaysSoAndPrintsNothing) {
    const test::ProcessOutcome r = run({"code", "--copy"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--copy 需要显示器"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zel
