// Black-box: the built zeltoken against a token home on disk, checked against the independent
// reference computation in tests/tools/totp_reference.py. Built twice: with the file credential
// store, and with the Secret Service inside a private keyring session (ZEL_CLI_KEYRING).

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
#include "tests/cli/RunProcess.h"
#include "tests/support/TempDir.h"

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

// Runs the built program as a child process on a home folder written by the test, and compares
// what it prints with a separate reference script. The child reads the real time, so the tests
// that compare codes read the clock before and after it and try again when a step boundary fell in
// between. writeHome sets the starting state, zeltoken runs the program on it, and readJson shows
// what the run left on disk. The epoch here goes both into the settings and to the reference,
// since the two must agree on it.
constexpr std::int64_t kEpoch = 1500000000;  // set in settings.ini; a whole minute

using Outcome = test::ProcessOutcome;
using test::runProcess;

// Number of the 60 second step at an instant. With offset 1, 1500000059.9 is cut to 1500000059,
// plus 1 gives 60 seconds since the epoch, step 1; with offset 0 it is 59, step 0.
std::int64_t stepAt(double now, std::int64_t offset) {
    const std::int64_t t = static_cast<std::int64_t>(std::trunc(now)) + offset - kEpoch;
    return t / 60;
}

// One row of the parameterized test. The name becomes part of the gtest case name, so it must be
// unique and made of letters, digits or underscores.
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

// Shared by the parameterized suite and the plain one below, which is why it carries a parameter
// type that the plain tests don't use.
class CodeVerbBase : public ::testing::TestWithParam<Binding> {
protected:
    test::TempDir home;

    // Puts the home back to its state before any move: the old credentials file goes, and the
    // secret is wherever `prefs` says. It touches files only; an item in the keyring stays. Tests
    // that need other settings overwrite settings.ini after this call.
    void writeHome(const nlohmann::json& prefs) {
        std::filesystem::remove(home / "credentials.json");
        home.write("preferences.json", prefs.dump());
        home.write("settings.ini", std::string("# written by the test\ncredential_store = ") +
                                       (keyring() ? "secret-service" : "file") +
                                       "\ntoken_epoch = " + std::to_string(kEpoch) + "\n");
    }

    // A function rather than #ifdefs in the tests, so that both branches are compiled in both
    // builds.
    static bool keyring() {
#ifdef ZEL_CLI_KEYRING
        return true;
#else
        return false;
#endif
    }

    // `env` is taken by value because the home and log entries are added to it after the caller's
    // own.
    Outcome zeltoken(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {ZEL_ZELTOKEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("ZELTOKEN_HOME=" + home.path().string());
        env.push_back("ZELTOKEN_LOG=stderr");  // the log lines are part of what is checked
        return runProcess(argv, env);
    }

    // Returns the script's output as printed, with the newline, so it can be compared directly
    // with the program's. EXPECT is used because gtest's ASSERT needs a function that returns
    // void.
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
        // The last argument turns exceptions off: broken text gives a discarded value, for which
        // is_object() is false, so the caller can fail with the file's content in the message.
        return nlohmann::json::parse(home.read(name), nullptr, false);
    }
};

class ZEL_SUITE(CodeVerb) : public CodeVerbBase {};

TEST_P(ZEL_SUITE(CodeVerb), PrintsTheReferenceCodeAndMovesTheLegacySecret) {
    const Binding& b = GetParam();
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Has to be inside the loop: the first run moves the secret away, so a new attempt needs
        // the legacy layout again.
        writeHome({{"sn", b.phone}, {"secr", b.code}, {"time", b.offset}});
        const double before = SystemClock().now();
        const Outcome first = zeltoken({"code"});
        // The first run finds the legacy copy, the second has to work from the store; equal output
        // shows that the moved secret is intact.
        const Outcome second = zeltoken({"code"});
        const double after = SystemClock().now();
        // Equal steps at both ends mean that both runs fell in that step, so the reference for
        // `before` holds for them too. With offset 1234 the step changes at 1500000026: 1260 / 60
        // = 21, while one second earlier 1259 / 60 = 20.
        if (stepAt(before, b.offset) != stepAt(after, b.offset)) {
            continue;  // a step boundary fell between the runs: the codes may rightly differ
        }
        const std::string expected = reference(b, before);
        // Six digits and a newline. This also stops the test when the script failed and printed
        // nothing usable.
        ASSERT_EQ(expected.size(), 7u) << expected;
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.out, expected);
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(second.out, expected);
        for (const Outcome* r : {&first, &second}) {
            EXPECT_EQ(r->err.find(b.code), std::string::npos) << r->err;
            // The newline is cut off, or a code followed by other text on a log line would go
            // unnoticed.
            EXPECT_EQ(r->err.find(expected.substr(0, 6)), std::string::npos) << r->err;
        }

        const nlohmann::json prefs = readJson("preferences.json");
        ASSERT_TRUE(prefs.is_object()) << home.read("preferences.json");
        EXPECT_FALSE(prefs.contains("secr")) << prefs.dump();
        // The defaults "?" and 12345 occur in no row, so a key lost in the move fails here instead
        // of passing by chance.
        EXPECT_EQ(prefs.value("sn", std::string("?")), b.phone);
        EXPECT_EQ(prefs.value("time", std::int64_t{12345}), b.offset);
        if (keyring()) {
            EXPECT_FALSE(std::filesystem::exists(home / "credentials.json"));
            // The test opens the same Secret Service itself, so the item is checked without going
            // through the program.
            auto item = makeSecretServiceStore(5000)->find("secr");
            ASSERT_TRUE(item.ok()) << item.error();
            ASSERT_TRUE(item.value().has_value());
            EXPECT_EQ(*item.value(), b.code);
        } else {
            const nlohmann::json creds = readJson("credentials.json");
            ASSERT_TRUE(creds.is_object()) << home.read("credentials.json");
            EXPECT_EQ(creds.value("secr", std::string("?")), b.code);
            // Exactly read and write for the owner: any right for group or others breaks the
            // equality.
            EXPECT_EQ((std::filesystem::status(home / "credentials.json").permissions() &
                       std::filesystem::perms::all),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        // One attempt within a single step is enough; the FAIL below is reached when all five were
        // skipped.
        return;
    }
    FAIL() << "every attempt straddled a step boundary";
}

// The rows cover offsets of both signs, a phone outside ASCII, and a code holding & and =, the
// characters that also separate the fields of the hashed text "sn=...&secret_key=...".
ZEL_INSTANTIATE(
    Bindings, ZEL_SUITE(CodeVerb),
    ::testing::Values(Binding{"Ascii", "13800138000", "482913", 1234},
                      Binding{"NegativeOffset", "13800138000", "482913", -7},
                      Binding{"FullWidthPhone", "\uff11\uff13\uff18\uff10\uff10", "4829", 0},
                      Binding{"SeparatorsInTheCode", "+86 138", "a&b=c", 59}),
    [](const ::testing::TestParamInfo<Binding>& row) { return std::string(row.param.name); });

// For TEST_F cases, which have no row: GetParam() must not be called in them.
class ZEL_SUITE(CodeVerbHome) : public CodeVerbBase {};

TEST_F(ZEL_SUITE(CodeVerbHome), UnboundExits2WithTheBindHint) {
    const std::string hint =
        "zeltoken: 尚未绑定令牌；请用 `zeltoken send-code PHONE` 和 `zeltoken bind PHONE` 绑定\n";
    for (const nlohmann::json& prefs :
         {nlohmann::json::object(), nlohmann::json{{"sn", ""}, {"secr", "482913"}}}) {
        writeHome(prefs);
        const Outcome r = zeltoken({"code"});
        EXPECT_EQ(r.status, 2) << prefs.dump();
        EXPECT_EQ(r.out, "");
        // find rather than equality, because the log shares standard error with the hint.
        EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
    }
    // A home with no preferences file at all: a first run.
    std::filesystem::remove(home / "preferences.json");
    const Outcome r = zeltoken({"code"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
    // Asking for a code on a first run must not leave a preferences file behind.
    EXPECT_FALSE(std::filesystem::exists(home / "preferences.json"));
}

TEST_F(ZEL_SUITE(CodeVerbHome), UsageErrorExits64) {
    writeHome({{"sn", "13800138000"}, {"secr", "482913"}});
    const Outcome r = zeltoken({"code", "now"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("用法：zeltoken code"), std::string::npos) << r.err;
    // Nothing was read or moved.
    EXPECT_TRUE(readJson("preferences.json").contains("secr"));
}

TEST_F(ZEL_SUITE(CodeVerbHome), BadSettingsExit1WithTheReason) {
    writeHome({{"sn", "13800138000"}, {"secr", "482913"}});
    // Replaces the settings from writeHome, so it has to come after it. The rest of the home is in
    // order, which leaves the unknown store name as the cause of the exit.
    home.write("settings.ini", "credential_store = punched-cards\n");
    const Outcome r = zeltoken({"code"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("zeltoken: 无法开始：settings"), std::string::npos) << r.err;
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
        // Names secret-service in both builds, so the file build meets the dead bus as well.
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
        // The run succeeds thanks to the legacy copy, yet the store's failure must still be
        // reported.
        EXPECT_NE(r.err.find("credential store failed"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(b.code), std::string::npos) << r.err;
        // The store took nothing, so deleting the copy in the preferences would lose the secret.
        EXPECT_EQ(readJson("preferences.json").value("secr", std::string()), b.code);
        // break, not return: the case without a legacy copy still has to run.
        break;
    }
    // No legacy copy to fall back on: an error, not the code of an empty secret.
    writeHome({{"sn", b.phone}});
    // The epoch is left out because no code is expected from this run.
    home.write("settings.ini", "credential_store = secret-service\n");
    const Outcome r = zeltoken({"code"}, deadBus);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("zeltoken: the credential store failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zel
