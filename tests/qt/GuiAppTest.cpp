// The desktop executable as a user starts it (offscreen): its own options, the first screen for
// a bound token home, and the screenshot it saves.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/qt/QtTestApp.h"
#include "tests/support/TempDir.h"

// Starts the desktop executable as a child process and judges it from outside, by its exit status,
// its two output streams and the image file it leaves. A test makes a temporary home, writes
// settings into it or leaves it empty, and passes it to runGui, which points the child there
// through the environment. runGui reads both streams while the child runs and then waits for it,
// so the Outcome is complete before the checks begin. The home must outlive the checks, because
// the screenshot lies inside it.
extern char** environ;

namespace zel::test {
namespace {

struct Outcome {
    // Stays -1 when no child was started; a real exit code lies between 0 and 255.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs zeltoken-gui with `args` for the token home `home`, offscreen unless `environment`
// ("NAME=value" entries, "NAME=" removes one) says otherwise; bounded to 30 s.
Outcome runGui(const std::vector<std::string>& args, const TempDir& home,
               const std::vector<std::string>& environment = {},
               const std::string& argv0 = ZEL_GUI_PATH) {
    Outcome outcome;
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> env = {"ZELTOKEN_HOME=" + home.path().string()};
    std::vector<std::string> set = {"QT_QPA_PLATFORM=offscreen"};
    set.insert(set.end(), environment.begin(), environment.end());
    const auto nameOf = [](const std::string& entry) {
        return entry.substr(0, entry.find('=') + 1);
    };
    for (const std::string& entry : set) {
        std::erase_if(env, [&](const std::string& e) { return nameOf(e) == nameOf(entry); });
        if (entry.size() > nameOf(entry).size()) {
            env.push_back(entry);
        }
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool overridden = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
            return nameOf(s) == nameOf(entry);
        });
        if (entry.rfind("ZELTOKEN_", 0) != 0 && !overridden) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argvStore = {argv0};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, ZEL_GUI_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return outcome;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// A bound token home whose service is not there: the first screen needs no answer.
void writeBoundHome(const TempDir& home) {
    home.write("settings.ini",
               "credential_store = file\nservice_host = 127.0.0.1:9\nstore_host = 127.0.0.1:9\n");
    home.write("preferences.json", R"({"sn":"13800138000","time":0})");
    home.write("credentials.json", R"({"secr":"123456"})");
    ::chmod((home / "preferences.json").c_str(), 0600);
    ::chmod((home / "credentials.json").c_str(), 0600);
}

TEST(GuiAppTest, BoundHomeReportsItsFirstPaintAndExits) {
    TempDir home;
    writeBoundHome(home);
    const Outcome run = runGui({"--exit-after-first-paint"}, home);
    EXPECT_EQ(run.status, 0) << run.err;
    // regex_match has to cover the whole output, so an extra line fails: "first paint: 84.3 ms"
    // and a newline passes, "84 ms" does not.
    EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(first paint: \d+\.\d ms\n)"))) << run.out;
    // Nothing secret reaches the log.
    EXPECT_EQ(run.err.find("123456"), std::string::npos);
}

TEST(GuiAppTest, ScreenshotOfTheSelectedTabHasTheWindowSize) {
    TempDir home;
    writeBoundHome(home);
    const std::string png = (home / "shot.png").string();
    const Outcome run =
        runGui({"--size=400x500", "--tab=1", "--settle-ms=0", "--screenshot=" + png}, home);
    ASSERT_EQ(run.status, 0) << run.err;
    QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(400, 500));
}

struct UsageCase {
    const char* name;
    const char* arg;
    int status;
    bool usageOnStdout;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class GuiUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(GuiUsageTest, OptionsOfItsOwnAreCheckedBeforeAnyWindow) {
    TempDir home;
    const Outcome run = runGui({GetParam().arg}, home);
    EXPECT_EQ(run.status, GetParam().status);
    const std::string& usage = GetParam().usageOnStdout ? run.out : run.err;
    EXPECT_EQ(usage.rfind("usage: zeltoken-gui", 0), 0u) << run.out << run.err;
    // The benchmark and screenshot switches are not the user's (docs/DESIGN.md lists them).
    for (const char* hidden :
         {"--exit-after-first-paint", "--screenshot", "--settle-ms", "--tab"}) {
        EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, GuiUsageTest,
                         ::testing::Values(UsageCase{"Help", "--help", 0, true},
                                           UsageCase{"BadSize", "--size=wide", 2, false},
                                           UsageCase{"TinySize", "--size=10x10", 2, false},
                                           UsageCase{"BadTab", "--tab=x", 2, false},
                                           UsageCase{"EmptyScreenshot", "--screenshot=", 2, false},
                                           UsageCase{"BadAutostart", "--autostart=maybe", 2,
                                                     false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(GuiAppTest, AutostartOnWritesTheDesktopEntryAndOffRemovesIt) {
    TempDir home;
    TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    const std::filesystem::path entry = config / "autostart" / "zeltoken.desktop";
    const Outcome on = runGui({"--autostart", "on"}, home);
    EXPECT_EQ(on.status, 0) << on.err;
    std::ifstream in(entry);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += line + '\n';
    }
    EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nExec=\"/[^\n]*zeltoken-gui\" --hidden\n")))
        << text;
    const Outcome off = runGui({"--autostart=off"}, home);
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Started by its bare name through PATH, as from a shell in any folder (/tmp, where
    // another user may put a "zeltoken-gui"): the entry still names this program.
    const Outcome byName = runGui({"--autostart", "on"}, home, {}, "zeltoken-gui");
    EXPECT_EQ(byName.status, 0) << byName.err;
    std::ifstream again(entry);
    std::string exec;
    for (std::string line; std::getline(again, line);) {
        if (line.rfind("Exec=", 0) == 0) {
            exec = line;
        }
    }
    EXPECT_EQ(exec, "Exec=\"" + std::filesystem::canonical(ZEL_GUI_PATH).string() + "\" --hidden");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(GuiAppTest, AnXDisplayThatIsNotThereIsAClearErrorNotAnAbort) {
    TempDir home;
    writeBoundHome(home);
    struct Row {
        const char* display;
        const char* said;
    };
    // :4097 has no server here (nothing listens on /tmp/.X11-unix/X4097).
    for (const Row row : {Row{"DISPLAY=:4097", "the display :4097 does not answer"},
                          Row{"DISPLAY=unix:4097.0", "the display unix:4097.0 does not answer"},
                          Row{"DISPLAY=", "DISPLAY is not set"}}) {
        SCOPED_TRACE(row.display);
        const Outcome run = runGui({"--exit-after-first-paint"}, home,
                                   {"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=", row.display});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
    }
}

TEST(GuiAppTest, BadSettingsFileIsAClearErrorNotAWindow) {
    TempDir home;
    home.write("settings.ini", "credential_store = nowhere\n");
    const Outcome run = runGui({"--exit-after-first-paint"}, home);
    // Status 1 tells a settings error from a bad option, which gives 2.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.find("zeltoken-gui: settings"), 0u) << run.err;
    EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace zel::test
