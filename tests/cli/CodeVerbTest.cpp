// Black-box: the built zeltoken against a token home on disk, checked against the independent
// reference computation in tests/tools/totp_reference.py. Built twice: with the file credential
// store, and with the Secret Service inside a private keyring session (ZEL_CLI_KEYRING).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/CredentialStore.h"
#include "tests/support/TempDir.h"

extern char** environ;

// The two builds get their own suite names, so that their cases stay apart in CTest.
#ifdef ZEL_CLI_KEYRING
#define ZEL_SUITE(name) name##Keyring
#else
#define ZEL_SUITE(name) name##File
#endif
// INSTANTIATE_TEST_SUITE_P pastes its suite argument unexpanded; this expands it first.
#define ZEL_INSTANTIATE(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

namespace zel {
namespace {

constexpr std::int64_t kEpoch = 1500000000;  // set in settings.ini; a whole minute

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] with `env` added to (and ZELTOKEN_SETTINGS removed from) this process's
// environment, collecting both output streams.
Outcome runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto overridden = [&env](const std::string& entry) {
        for (const std::string& e : env) {
            if (entry.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ZELTOKEN_", 0) != 0 && !overridden(entry)) {
            envText.push_back(entry);
        }
    }
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    std::vector<char*> args;
    for (auto& a : argText) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    Outcome run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, 30000) <= 0) {
            ADD_FAILURE() << argv[0] << " did not finish";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

std::int64_t stepAt(double now, std::int64_t offset) {
    const std::int64_t t = static_cast<std::int64_t>(std::trunc(now)) + offset - kEpoch;
    return t / 60;
}

struct Binding {
    const char* name;
    std::string phone;
    std::string code;
    std::int64_t offset;
};

// Prints the row's name only (case names stay stable, and no secret is printed).
void PrintTo(const Binding& row, std::ostream* os) {
    *os << row.name;
}

class CodeVerbBase : public ::testing::TestWithParam<Binding> {
protected:
    test::TempDir home;

    void writeHome(const nlohmann::json& prefs) {
        std::filesystem::remove(home / "credentials.json");
        home.write("preferences.json", prefs.dump());
        home.write("settings.ini", std::string("# written by the test\ncredential_store = ") +
                                       (keyring() ? "secret-service" : "file") +
                                       "\ntoken_epoch = " + std::to_string(kEpoch) + "\n");
    }

    static bool keyring() {
#ifdef ZEL_CLI_KEYRING
        return true;
#else
        return false;
#endif
    }

    Outcome zeltoken(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {ZEL_ZELTOKEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("ZELTOKEN_HOME=" + home.path().string());
        return runProcess(argv, env);
    }

    static std::string reference(const Binding& b, double now) {
        char instant[64];
        std::snprintf(instant, sizeof instant, "%.3f", now);
        Outcome r = runProcess({"/usr/bin/python3", ZEL_TOTP_REFERENCE, "--phone", b.phone,
                                "--secret", b.code, "--offset", std::to_string(b.offset), "--epoch",
                                std::to_string(kEpoch), "--now", instant},
                               {});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    nlohmann::json readJson(const std::string& name) const {
        return nlohmann::json::parse(home.read(name), nullptr, false);
    }
};

class ZEL_SUITE(CodeVerb) : public CodeVerbBase {};

TEST_P(ZEL_SUITE(CodeVerb), PrintsTheReferenceCodeAndMovesTheLegacySecret) {
    const Binding& b = GetParam();
    for (int attempt = 0; attempt < 5; ++attempt) {
        writeHome({{"sn", b.phone}, {"secr", b.code}, {"time", b.offset}});
        const double before = SystemClock().now();
        const Outcome first = zeltoken({"code"});
        const Outcome second = zeltoken({"code"});
        const double after = SystemClock().now();
        if (stepAt(before, b.offset) != stepAt(after, b.offset)) {
            continue;  // a step boundary fell between the runs: the codes may rightly differ
        }
        const std::string expected = reference(b, before);
        ASSERT_EQ(expected.size(), 7u) << expected;
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.out, expected);
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(second.out, expected);
        for (const Outcome* r : {&first, &second}) {
            EXPECT_EQ(r->err.find(b.code), std::string::npos) << r->err;
            EXPECT_EQ(r->err.find(expected.substr(0, 6)), std::string::npos) << r->err;
        }

        const nlohmann::json prefs = readJson("preferences.json");
        ASSERT_TRUE(prefs.is_object()) << home.read("preferences.json");
        EXPECT_FALSE(prefs.contains("secr")) << prefs.dump();
        EXPECT_EQ(prefs.value("sn", std::string("?")), b.phone);
        EXPECT_EQ(prefs.value("time", std::int64_t{12345}), b.offset);
        if (keyring()) {
            EXPECT_FALSE(std::filesystem::exists(home / "credentials.json"));
            auto item = makeSecretServiceStore(5000)->find("secr");
            ASSERT_TRUE(item.ok()) << item.error();
            ASSERT_TRUE(item.value().has_value());
            EXPECT_EQ(*item.value(), b.code);
        } else {
            const nlohmann::json creds = readJson("credentials.json");
            ASSERT_TRUE(creds.is_object()) << home.read("credentials.json");
            EXPECT_EQ(creds.value("secr", std::string("?")), b.code);
            EXPECT_EQ((std::filesystem::status(home / "credentials.json").permissions() &
                       std::filesystem::perms::all),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        return;
    }
    FAIL() << "every attempt straddled a step boundary";
}

ZEL_INSTANTIATE(
    Bindings, ZEL_SUITE(CodeVerb),
    ::testing::Values(Binding{"Ascii", "13800138000", "482913", 1234},
                      Binding{"NegativeOffset", "13800138000", "482913", -7},
                      Binding{"FullWidthPhone", "\uff11\uff13\uff18\uff10\uff10", "4829", 0},
                      Binding{"SeparatorsInTheCode", "+86 138", "a&b=c", 59}),
    [](const ::testing::TestParamInfo<Binding>& row) { return std::string(row.param.name); });

class ZEL_SUITE(CodeVerbHome) : public CodeVerbBase {};

TEST_F(ZEL_SUITE(CodeVerbHome), UnboundExits2WithTheBindHint) {
    const std::string hint =
        "zeltoken: no token is bound yet; bind one with `zeltoken send-code PHONE` and "
        "`zeltoken bind PHONE CODE`\n";
    for (const nlohmann::json& prefs :
         {nlohmann::json::object(), nlohmann::json{{"sn", ""}, {"secr", "482913"}}}) {
        writeHome(prefs);
        const Outcome r = zeltoken({"code"});
        EXPECT_EQ(r.status, 2) << prefs.dump();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
    }
    // A home with no preferences file at all: a first run.
    std::filesystem::remove(home / "preferences.json");
    const Outcome r = zeltoken({"code"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(home / "preferences.json"));
}

TEST_F(ZEL_SUITE(CodeVerbHome), UsageErrorExits2) {
    writeHome({{"sn", "13800138000"}, {"secr", "482913"}});
    const Outcome r = zeltoken({"code", "now"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: zeltoken code"), std::string::npos) << r.err;
    // Nothing was read or moved.
    EXPECT_TRUE(readJson("preferences.json").contains("secr"));
}

TEST_F(ZEL_SUITE(CodeVerbHome), BadSettingsExit1WithTheReason) {
    writeHome({{"sn", "13800138000"}, {"secr", "482913"}});
    home.write("settings.ini", "credential_store = punched-cards\n");
    const Outcome r = zeltoken({"code"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("zeltoken: settings"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("credential_store"), std::string::npos) << r.err;
    EXPECT_TRUE(readJson("preferences.json").contains("secr"));
}

TEST_F(ZEL_SUITE(CodeVerbHome), DeadSecretServiceKeepsTheLegacySecret) {
    // A session bus address with nothing behind it: the store fails, which is not "no item".
    const std::vector<std::string> deadBus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                              (home / "no-bus").string()};
    const Binding b{"Legacy", "13800138000", "482913", 0};
    for (int attempt = 0; attempt < 5; ++attempt) {
        writeHome({{"sn", b.phone}, {"secr", b.code}});
        home.write("settings.ini", "credential_store = secret-service\ntoken_epoch = " +
                                       std::to_string(kEpoch) + "\n");
        const double before = SystemClock().now();
        const Outcome r = zeltoken({"code"}, deadBus);
        const double after = SystemClock().now();
        if (stepAt(before, b.offset) != stepAt(after, b.offset)) {
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, reference(b, before));
        EXPECT_NE(r.err.find("credential store failed"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(b.code), std::string::npos) << r.err;
        EXPECT_EQ(readJson("preferences.json").value("secr", std::string()), b.code);
        break;
    }
    // No legacy copy to fall back on: an error, not the code of an empty secret.
    writeHome({{"sn", b.phone}});
    home.write("settings.ini", "credential_store = secret-service\n");
    const Outcome r = zeltoken({"code"}, deadBus);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("zeltoken: the credential store failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zel
