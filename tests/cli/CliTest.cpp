// The command line run in process, over fake platform seams.
#include "cli/Cli.h"
#include "cli/Verbs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/CredentialStore.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/Settings.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryStores.h"

namespace zel {
namespace {

// Runs the command line inside the test process and checks its exit status, standard output and
// standard error. A test first puts a phone, a code or an offset into the in-memory stores, then
// calls run, which installs the fakes as the platform and hands back the three results together.
// The stores belong to the fixture, so a second run in the same test sees what the first one left
// there. Time comes from a fake clock near the edge of a 60 second step, which lets the expected
// codes be constants.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// gtest builds a new fixture for each test, so every test starts with empty stores, which the
// program treats as unbound.
struct CliFixture : ::testing::Test {
    FakeClock clock{1742304000.7};
    Settings settings;
    MemoryPreferences prefs;
    MemoryCredentialStore creds;
    test::LogCapture log;

    // Epoch and clock belong together: 1742304000 - 1262304000 = 480000000, exactly 8000000 steps
    // of 60 seconds. Change either and the expected codes no longer hold.
    CliFixture() { settings.tokenEpoch = 1262304000; }

    // The Platform is rebuilt on each call but points at the fixture's own objects, so clock,
    // offset and stores can be changed between two runs. Standard input is empty: a verb that
    // reads it meets the end at once.
    Outcome run(const std::vector<std::string>& args) {
        Platform p;
        p.clock = &clock;
        p.settings = &settings;
        p.preferences = &prefs;
        p.credentials = &creds;
        // Must be a named object: a temporary would be destroyed at the end of this line, before
        // runCli is reached.
        ScopedPlatform scoped(p);
        std::istringstream in;
        std::ostringstream out, err;
        const int status = runCli(args, in, out, err);
        return {status, out.str(), err.str()};
    }

    // Writes the fake stores directly, without the bind verb, in the layout the program leaves
    // after moving a legacy secret: phone in the preferences, code in the credential store.
    void bind(const std::string& phone, const std::string& code) {
        prefs.values["sn"] = phone;
        creds.items["secr"] = code;
    }
};

TEST(WatchLine, ShowsTheNextCodeInTheLastTenSecondsAsTheWindowDoes) {
    // Codes of "sn=13800138000&secret_key=482913" (tests/core/TokenCodeTest.cpp): step 7999999
    // is 212767, 8000000 is 705145; 1742304000 starts step 8000000 with the epoch 1262304000.
    constexpr double kEdge = 1742304000.0;
    constexpr std::int64_t kEpoch = 1262304000;
    struct Row {
        const char* name;
        double now;
        const char* line;
    };
    // Whole seconds count, with the fraction cut off: kEdge - 0.5 becomes 1742303999, which is 59
    // seconds into step 7999999, so 1 is left. The rows at 11 and 10 pin both sides of the limit
    // for showing the next code.
    const Row rows[] = {
        {"eleven left", kEdge - 11, "2 1 2 7 6 7   11\""},
        {"ten left", kEdge - 10, "2 1 2 7 6 7   10\"  下一个 7 0 5 1 4 5 "},
        {"last second", kEdge - 0.5, "2 1 2 7 6 7   1\"  下一个 7 0 5 1 4 5 "},
        {"new step", kEdge, "7 0 5 1 4 5   60\""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cli::watchLineAt("13800138000", std::string("482913"), 0, row.now, kEpoch),
                  row.line)
            << row.name;
    }
    // No code while the store cannot be read, and no next one either.
    EXPECT_EQ(cli::watchLineAt("13800138000", std::nullopt, 0, kEdge - 5, kEpoch),
              "- - - - - -   5\"");
}

TEST_F(CliFixture, UsageErrorsExit64WithAUsageLine) {
    struct Row {
        std::vector<std::string> args;
        const char* usage;
    };
    // Rows with the global usage stop before the newline, so more text may follow it there; the
    // rows for code include it, so their usage line must end exactly there.
    const Row rows[] = {
        {{}, "用法：zeltoken [--verbose] VERB [ARGS]"},
        {{"frobnicate"}, "用法：zeltoken [--verbose] VERB [ARGS]"},
        {{"help", "frobnicate"}, "用法：zeltoken [--verbose] VERB [ARGS]"},
        {{"--verbose"}, "用法：zeltoken [--verbose] VERB [ARGS]"},
        {{"code", "extra"}, "用法：zeltoken code [--next | --json] [--copy]\n"},
        {{"code", "--next", "--json"}, "用法：zeltoken code [--next | --json] [--copy]\n"},
        {{"code", "--json", "--json"}, "用法：zeltoken code [--next | --json] [--copy]\n"},
        {{"code", "--copy", "--copy"}, "用法：zeltoken code [--next | --json] [--copy]\n"},
        {{"code", "--copy", "--json", "--next"},
         "用法：zeltoken code [--next | --json] [--copy]\n"},
        {{""}, "用法：zeltoken [--verbose] VERB [ARGS]"},
    };
    // With a token bound, status 64 can come from the arguments alone and not be mixed up with the
    // unbound exit, 2.
    bind("13800138000", "482913");
    for (const Row& row : rows) {
        const Outcome r = run(row.args);
        const std::string name = row.args.empty() ? "(none)" : row.args[0];
        EXPECT_EQ(r.status, 64) << name;
        EXPECT_NE(r.err.find(row.usage), std::string::npos) << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
    }
    EXPECT_NE(run({"frobnicate"}).err.find("没有“frobnicate”这个命令"), std::string::npos);
}

TEST_F(CliFixture, AVerbsHelpShowsThatVerbAlone) {
    for (const char* verb :
         {"code", "send-code", "bind", "watch", "calibrate", "info", "check-update"}) {
        SCOPED_TRACE(verb);
        // Both spellings, `VERB --help` and `help VERB`, have to pass the same checks.
        for (const Outcome& r : {run({verb, "--help"}), run({"help", verb})}) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            // rfind with start position 0 can match at the very beginning or nowhere, so this is a
            // "starts with" test.
            EXPECT_EQ(r.out.rfind(std::string("用法：zeltoken ") + verb, 0), 0u) << r.out;
            // One line of exit statuses, that verb's; nothing of the global help.
            std::size_t lines = 0;
            for (std::size_t at = r.out.find("退出状态"); at != std::string::npos;
                 at = r.out.find("退出状态", at + 1)) {
                ++lines;
            }
            EXPECT_EQ(lines, 1u) << r.out;
            for (const char* global : {"环境变量：", "ZELTOKEN_HOME", "命令：", "--verbose"}) {
                EXPECT_EQ(r.out.find(global), std::string::npos) << global << " in " << r.out;
            }
            for (const char* other : {"zeltoken code", "zeltoken watch", "zeltoken info"}) {
                // A verb's help has to name the verb itself, so its own entry is skipped; the
                // other names must be absent.
                if (std::string("zeltoken ") + verb != other) {
                    EXPECT_EQ(r.out.find(other), std::string::npos) << other << " in " << r.out;
                }
            }
        }
    }
    const Outcome code = run({"code", "--help"});
    for (const char* option : {"--next", "--json", "--copy"}) {
        // The newline and two spaces demand an entry of its own for the option; a mention in the
        // usage line would not do.
        EXPECT_NE(code.out.find("\n  " + std::string(option)), std::string::npos) << option;
    }
}

TEST_F(CliFixture, HelpListsTheVerbsOnStandardOutput) {
    const Outcome r = run({"help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("zeltoken code"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// Codes computed with python3 hmac/hashlib (tests/tools/totp_reference.py), epoch 1262304000,
// instant 1742304000.7.
TEST_F(CliFixture, CodePrintsTheCodeOfTheStoreWithThePersistedOffset) {
    bind("13800138000", "482913");
    Outcome r = run({"code"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "705145\n");
    // An offset of -60 turns 1742304000 into 1742303940, the start of step 7999999, so the code
    // changes though the clock stands still.
    prefs.values["time"] = std::int64_t{-60};
    r = run({"code"});
    EXPECT_EQ(r.out, "212767\n");
    EXPECT_EQ(r.err, "");
}

// The same reference: step 7999999 is 212767, 8000000 is 705145, 8000001 is 616758.
TEST_F(CliFixture, CodeNextAndJsonAtTheStepEdges) {
    struct Row {
        const char* name;
        double now;
        std::int64_t offset;
        const char* next;
        const char* json;
    };
    // OffsetMoves: 1742303983 + 30 = 1742304013, which is 13 seconds into step 8000000, so 47 are
    // left; without the offset it would still be step 7999999. LastSecondBefore would land in step
    // 8000000 if the time were rounded instead of cut.
    const Row rows[] = {
        {"FirstSecond", 1742304000.7, 0, "616758\n",
         R"({"code": "705145", "next": "616758", "seconds_left": 60, "step": 8000000})"},
        {"LastSecond", 1742304059.99, 0, "616758\n",
         R"({"code": "705145", "next": "616758", "seconds_left": 1, "step": 8000000})"},
        {"LastSecondBefore", 1742303999.99, 0, "705145\n",
         R"({"code": "212767", "next": "705145", "seconds_left": 1, "step": 7999999})"},
        {"OffsetMoves", 1742303983.0, 30, "616758\n",
         R"({"code": "705145", "next": "616758", "seconds_left": 47, "step": 8000000})"},
    };
    bind("13800138000", "482913");
    for (const Row& row : rows) {
        clock.set(row.now);
        prefs.values["time"] = row.offset;
        const Outcome next = run({"code", "--next"});
        EXPECT_EQ(next.status, 0) << row.name << ": " << next.err;
        EXPECT_EQ(next.out, row.next) << row.name;
        const Outcome json = run({"code", "--json"});
        EXPECT_EQ(json.status, 0) << row.name << ": " << json.err;
        EXPECT_EQ(json.out, std::string(row.json) + "\n") << row.name;
        EXPECT_EQ(json.err, "") << row.name;
    }
}

TEST_F(CliFixture, CodeFlagsKeepTheUnboundAndUnreadableExits) {
    // Nothing is bound yet. Asking for JSON must not turn the unbound exit into a success or an
    // error of another kind.
    EXPECT_EQ(run({"code", "--json"}).status, 2);
    bind("13800138000", "482913");
    creds.failReads = true;
    const Outcome r = run({"code", "--next"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// A phone of one blank counts as bound and gives a code, whereas an empty one counts as unbound
// (UnboundExits2WithTheBindHint).
TEST_F(CliFixture, CodeForABlankPhoneALostAndAnEmptyVerificationCode) {
    bind(" ", "482913");
    EXPECT_EQ(run({"code"}).out, "892348\n");
    // A bound phone whose store lost its code: no code (that of the empty secret would be
    // wrong), exit 1 and the cause. A stored empty code is a code.
    prefs.values["sn"] = std::string("13800138000");
    creds.items.clear();
    for (const char* flag : {"", "--next", "--json"}) {
        SCOPED_TRACE(flag);
        // The empty flag means a plain `code`; it is left out rather than passed on as an argument
        // of its own.
        Outcome lost = *flag != '\0' ? run({"code", flag}) : run({"code"});
        EXPECT_EQ(lost.status, 1);
        EXPECT_EQ(lost.out, "");
        EXPECT_NE(lost.err.find("绑定手机的验证码已不在凭据存储中；请重新绑定手机"),
                  std::string::npos)
            << lost.err;
    }
    // watch ends at once rather than drawing dashes forever; info says it.
    const Outcome watch = run({"watch"});
    EXPECT_EQ(watch.status, 1);
    EXPECT_EQ(watch.out, "");
    EXPECT_NE(watch.err.find("请重新绑定手机"), std::string::npos) << watch.err;
    const Outcome info = run({"info"});
    // For info a lost code is something to report, not a failure, so the status stays 0.
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("验证码状态：绑定手机的验证码已不在凭据存储中；请重新绑定手机"),
              std::string::npos)
        << info.out;
    creds.items["secr"] = "";
    EXPECT_EQ(run({"code"}).out, "820486\n");
    // Once the store has an item again, the status line must disappear.
    EXPECT_EQ(run({"info"}).out.find("验证码状态："), std::string::npos);
}

// A legacy secret lies in the preferences. Reading the code must give the right result and also
// move the secret: present in the store, gone from the preferences.
TEST_F(CliFixture, CodeMovesALegacySecret) {
    prefs.values["sn"] = std::string("13800138000");
    prefs.values["secr"] = std::string("482913");
    EXPECT_EQ(run({"code"}).out, "705145\n");
    // at() throws when the item is missing, where operator[] would quietly insert an empty one.
    EXPECT_EQ(creds.items.at("secr"), "482913");
    EXPECT_EQ(prefs.values.count("secr"), 0u);
}

TEST_F(CliFixture, UnboundExits2WithTheBindHint) {
    const char* hint =
        "zeltoken: 尚未绑定令牌；请用 `zeltoken send-code PHONE` 和 `zeltoken bind PHONE` 绑定\n";
    Outcome r = run({"code"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, hint);
    EXPECT_EQ(r.out, "");
    // A stored code does not make a token bound: with an empty phone the answer is still the hint
    // and exit 2.
    prefs.values["sn"] = std::string("");
    creds.items["secr"] = "482913";
    r = run({"code"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, hint);
}

TEST_F(CliFixture, UnreadableCredentialStoreIsAnErrorNotACode) {
    bind("13800138000", "482913");
    creds.failReads = true;
    Outcome r = run({"code"});
    // The phone is known, so this is exit 1, a failure, and not the unbound exit 2 that would tell
    // the user to bind again.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("credential store failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("482913"), std::string::npos);
    // With a legacy copy to fall back on, the code is the right one and nothing is moved.
    prefs.values["secr"] = std::string("482913");
    r = run({"code"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "705145\n");
    // Reads still fail here, so the legacy copy is the one readable copy of the secret and has to
    // stay.
    EXPECT_EQ(prefs.values.count("secr"), 1u);
}

}  // namespace
}  // namespace zel
