// Black-box: the exit status of every verb as a script sees it, standard output on /dev/full
// included, and where the log goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "tests/cli/RunProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "wire/ServerTime.h"

namespace zel {
namespace {

// The time answer carries terminal control sequences: clear the screen, set the title, write
// the clipboard.
const std::string kHostileTail = "\x1b[2J\x1b]0;owned\x07\x1b]52;c;aGk=\x07";

// Gives each test a scripted service and its own token home. SetUp installs answers under which
// the verbs succeed; a test then registers the same method and path again to turn one of them into
// a refusal. The home starts unbound, so a test that needs a binding calls bindHome first.
class VerbExit : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler captures this and looks at hostileTime_ on each request, so a test can
        // switch the answer after SetUp. The time is also taken per request, which keeps the
        // calibrated offset near zero however long the test has run.
        server_.on("GET", "/UtcNow/", [this](const test::RecordedRequest&) {
            test::Answer answer;
            answer.body = formatUtcTimestamp(static_cast<std::int64_t>(SystemClock().now()));
            if (hostileTime_) {
                answer.body += kHostileTail;  // no time then: the calibration fails
            }
            return answer;
        });
        // A path without a comma is a code request, one with a comma an activation; the patterns
        // keep the two answers apart.
        server_.answer("PUT", "/v2/Activation/[^,]*", 202, "");
        server_.answer("PUT", "/v2/Activation/[^,]*,[^,]*/", 200, "");
        server_.answer("GET", "/lookup", 200, R"({"resultCount":0,"results":[]})");
        home_.write("settings.ini", "service_host = " + server_.hostPort() + "\nstore_host = " +
                                        server_.hostPort() + "\ncredential_store = file\n");
    }
    // Overwrites both halves of the binding, the phone number in the preferences and the code in
    // the credentials, so calling it again undoes what an earlier run wrote there.
    void bindHome() {
        home_.write("preferences.json", nlohmann::json{{"sn", "13800138000"}, {"time", 0}}.dump());
        home_.write("credentials.json", nlohmann::json{{"secr", "482913"}}.dump());
    }
    // `input`, when given, is the one line of standard input (a verification code).
    test::ProcessOutcome zeltoken(const std::vector<std::string>& args, bool toDevFull = false,
                                  std::vector<std::string> env = {}, const char* input = nullptr) {
        std::vector<std::string> argv;
        if (toDevFull) {
            // exec puts zeltoken in the shell's place, so the status seen is its own. Only
            // standard output goes to /dev/full, where writes fail for lack of space; standard
            // error still reaches the test. This branch comes first, so `input` is ignored when
            // toDevFull is set.
            argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
        } else if (input != nullptr) {
            // A pipeline's status is that of its last command, here zeltoken. The text travels in
            // a variable and needs no quoting inside the script.
            argv = {"sh", "-c", R"(printf '%s\n' "$ZEL_TEST_INPUT" | "$0" "$@")"};
            env.push_back(std::string("ZEL_TEST_INPUT=") + input);
        }
        argv.push_back(ZEL_ZELTOKEN_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        // Must be given on every run, because runProcess drops inherited ZELTOKEN_ variables.
        env.push_back("ZELTOKEN_HOME=" + home_.path().string());
        // The causes are checked as the English catalogue gives them.
        env.insert(env.end(), {"LANG=en_US.UTF-8", "LC_ALL=", "LC_MESSAGES="});
        return test::runProcess(argv, env);
    }

    test::LoopbackServer server_;
    test::TempDir home_;
    // Set it before the run that should get the hostile answer; it stays on for later runs of the
    // same test.
    bool hostileTime_ = false;
};

TEST_F(VerbExit, EveryVerbOnAWorkingServiceAndOnAFullStandardOutput) {
    struct Row {
        std::vector<std::string> args;
        int status;        // with standard output writable
        int statusOnFull;  // with standard output on /dev/full
        bool printsSomething;
    };
    // A full standard output matters only to verbs that print there. check-update finds no result,
    // prints nothing and stays at 0; argument errors keep their 64 with standard output empty.
    // watch is expected to end by itself with 1 once it cannot write.
    const std::vector<Row> rows = {
        {{"--version"}, 0, 1, true},
        {{"-V"}, 0, 1, true},
        {{"help"}, 0, 1, true},
        {{"code", "--help"}, 0, 1, true},
        {{"code"}, 0, 1, true},
        {{"code", "--next"}, 0, 1, true},
        {{"info"}, 0, 1, true},
        {{"calibrate"}, 0, 1, true},
        {{"send-code", "13900139000"}, 0, 1, true},
        {{"check-update"}, 0, 0, false},
        {{"watch"}, -2, 1, true},  // -2: runs until Ctrl-C, not run here
        {{"bind", "13800138000", "482913"}, 0, 1, true},
        {{"frobnicate"}, 64, 64, false},
        {{"code", "now"}, 64, 64, false},
        {{"bind"}, 64, 64, false},
        {{"bind", "1", "2", "3"}, 64, 64, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
        bindHome();
        // -2 cannot be mistaken for a real result: runProcess reports an exit status from 0 up, or
        // -1.
        if (row.status != -2) {
            const test::ProcessOutcome run = zeltoken(row.args);
            EXPECT_EQ(run.status, row.status) << run.out << run.err;
            // Compared both ways, so a row marked false also fails if anything reaches standard
            // output.
            EXPECT_EQ(!run.out.empty(), row.printsSomething) << run.out;
        }
        // The first run may have changed the stored files, as calibrate and bind do, so the second
        // starts from the same binding.
        bindHome();
        const test::ProcessOutcome full = zeltoken(row.args, true);
        EXPECT_EQ(full.status, row.statusOnFull) << full.err;
        if (row.statusOnFull == 1) {
            EXPECT_NE(full.err.find("zeltoken: cannot write to standard output"), std::string::npos)
                << full.err;
        }
    }
}

TEST_F(VerbExit, FailuresSayTheirCauseInOneLine) {
    bindHome();
    // These replace the answers of SetUp. The 429 body says "too soon", yet the expected cause has
    // other words: the text follows from the status, not from what the service wrote.
    server_.answer("PUT", "/v2/Activation/[^,]*", 429, R"({"error":"too soon"})");
    server_.answer("PUT", "/v2/Activation/[^,]*,[^,]*/", 403, "");
    server_.answer("GET", "/lookup", 200, "<html>busy</html>");
    struct Row {
        std::vector<std::string> args;
        const char* cause;
    };
    const Row rows[] = {
        {{"send-code", "13900139000"},
         "zeltoken: the service refused the code request with status 429: a code was sent too "
         "recently or today's limit is reached; wait before asking for another\n"},
        {{"bind", "13900139000"}, "zeltoken: the service refused the activation with status 403\n"},
        {{"check-update"}, "zeltoken: the store's answer (status 200) is not a lookup answer\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        // The line on standard input is there for bind, which gets only a phone number as argument
        // and reads the code. The other rows are given it too, which keeps one call for all.
        const test::ProcessOutcome run = zeltoken(row.args, false, {}, "111111");
        EXPECT_EQ(run.status, 1);
        // The whole of standard error is compared, so a stray log line would fail the row as well.
        EXPECT_EQ(run.err, row.cause);
    }
    server_.stop();
    const test::ProcessOutcome dead = zeltoken({"calibrate"});
    EXPECT_EQ(dead.status, 1);
    // rfind with position 0 tests for a prefix. The prefix includes its line end, so together with
    // the count of one below it means that no second complete line follows.
    EXPECT_EQ(dead.err.rfind("zeltoken: no answer from the service at " + server_.hostPort() +
                                 ": could not connect\n",
                             0),
              0u)
        << dead.err;
    EXPECT_EQ(std::count(dead.err.begin(), dead.err.end(), '\n'), 1);
}

// A refusal that says when to ask again (Retry-After) gives the seconds; one that does not
// gives no number, except the interval a shared settings file names. The alert is the screen's.
TEST_F(VerbExit, ARefusedSendSaysHowLongToWait) {
    struct Row {
        const char* name;
        int status;
        const char* retryAfter;  // nullptr: no header
        const char* extraSetting;
        const char* cause;
    };
    const std::string refused = "zeltoken: the service refused the code request with status ";
    // Each cause starts at the status, as `refused` ends just before it. A Retry-After in seconds
    // is quoted, "37" giving "wait 37 s"; the date form is treated like a missing header.
    // resend_interval_s shows up only when the settings name it.
    const Row rows[] = {
        {"RetryAfter", 429, "37", "", "429: wait 37 s before asking for another code\n"},
        {"NoHeader", 429, nullptr, "",
         "429: a code was sent too recently or today's limit is reached; wait before asking for "
         "another\n"},
        {"NoHeaderSharedSettings", 429, nullptr, "resend_interval_s = 90\n",
         "429: a code was sent too recently or today's limit is reached; wait before asking for "
         "another (resend_interval_s is 90 s)\n"},
        {"DateForm", 429, "Fri, 18 Dec 2026 12:00:00 GMT", "",
         "429: a code was sent too recently or today's limit is reached; wait before asking for "
         "another\n"},
        {"Locked", 423, "600", "",
         "423: the phone number is locked after failed attempts; wait 600 s before trying "
         "again\n"},
        {"LockedNoHeader", 423, nullptr, "",
         "423: the phone number is locked after failed attempts; wait before trying again\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The handler holds a reference to the row, so it may be called only during this
        // iteration; the next one registers its own.
        server_.on("PUT", "/v2/Activation/[^,]*", [&row](const test::RecordedRequest&) {
            test::Answer answer;
            answer.status = row.status;
            answer.body = R"({"ok":false,"error":"refused"})";
            if (row.retryAfter != nullptr) {
                answer.headers = {{"Retry-After", row.retryAfter}};
            }
            return answer;
        });
        // Written anew for each row, so the resend interval of one row does not carry over to the
        // next.
        home_.write("settings.ini", "service_host = " + server_.hostPort() +
                                        "\ncredential_store = file\n" + row.extraSetting);
        const test::ProcessOutcome run = zeltoken({"send-code", "13900139000"});
        EXPECT_EQ(run.status, 1);
        // The alert is the same for every refusal; only standard error tells them apart.
        EXPECT_EQ(run.out, "Sending failed\n");
        EXPECT_EQ(run.err, refused + row.cause);
    }
}

TEST_F(VerbExit, TheLogGoesToTheTokenHomeAndToStandardErrorOnlyWhenAsked) {
    bindHome();
    const test::ProcessOutcome quiet = zeltoken({"calibrate"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    // Empty although the log line was written: without a request for it, the log goes to the file
    // alone.
    EXPECT_EQ(quiet.err, "");
    const std::string logged = home_.read("zeltoken.log");
    EXPECT_NE(logged.find("servertime:"), std::string::npos) << logged;
    // An exact match: any permission for group or others fails, as would an execute bit.
    EXPECT_EQ(std::filesystem::status(home_ / "zeltoken.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const auto& asked :
         std::vector<std::vector<std::string>>{{"--verbose", "calibrate"}, {"-v", "calibrate"}}) {
        const test::ProcessOutcome loud = zeltoken(asked);
        EXPECT_EQ(loud.status, 0);
        EXPECT_NE(loud.err.find("servertime:"), std::string::npos) << loud.err;
    }
    // The variable alone is enough, without an option. It gets through because runProcess strips
    // only inherited ZELTOKEN_ names, not those it is handed.
    const test::ProcessOutcome byVariable = zeltoken({"calibrate"}, false, {"ZELTOKEN_LOG=stderr"});
    EXPECT_NE(byVariable.err.find("servertime:"), std::string::npos) << byVariable.err;
}

TEST_F(VerbExit, AHostileAnswerReachesTheLogEscaped) {
    bindHome();
    hostileTime_ = true;
    const test::ProcessOutcome loud = zeltoken({"--verbose", "calibrate"});
    EXPECT_EQ(loud.status, 1);
    const test::ProcessOutcome quiet = zeltoken({"calibrate"});
    EXPECT_EQ(quiet.status, 1);
    // The log is read after both runs, so the same checks cover the copy on standard error and the
    // one in the file.
    for (const std::string& text : {loud.err, home_.read("zeltoken.log")}) {
        // The doubled backslashes make this the visible text: the single ESC byte must appear as
        // the four characters \x1b, and BEL as \x07. The two checks below make sure the raw bytes
        // are not there as well.
        EXPECT_NE(text.find("\\x1b[2J\\x1b]0;owned\\x07\\x1b]52;c;aGk=\\x07"), std::string::npos)
            << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a raw ESC";
        EXPECT_EQ(text.find('\x07'), std::string::npos) << "a raw BEL";
    }
}

}  // namespace
}  // namespace zel
