// Black-box: the built zeltoken's send-code and bind verbs against a token home on disk (file
// credential store) and a loopback service; codes checked against the independent reference
// computation in tests/tools/totp_reference.py.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/cli/RunProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ReadFile.h"
#include "tests/support/TempDir.h"
#include "wire/ServerTime.h"

namespace zel {
namespace {

// A multiple of 60, so the minute steps counted from it turn together with the clock's minutes.
// The reference script gets the same value, so that both count from one origin.
constexpr std::int64_t kEpoch = 1262304000;  // written to settings.ini
constexpr std::int64_t kServerAhead = 300;   // the service's clock runs this far ahead

// The phone cipher of these numbers under the default key and IV, computed with the openssl
// command line (`openssl enc -aes-256-cbc -K .. -iv .. | base64 -w0`, "+" -> "$", "/" -> "-").
constexpr const char* kPhone = "13912345678";
constexpr const char* kPhoneCipher = "0-vKMm6OVN8g-5gpuAKdjQ==";
constexpr const char* kNewPhone = "15800001111";
constexpr const char* kNewPhoneCipher = "3KU5WOhD5sEKAGiB-XNdow==";

// The reference code of a binding at `now` with `offset`.
std::string referenceCode(const std::string& phone, const std::string& secret, std::int64_t offset,
                          double now) {
    const test::ProcessOutcome run =
        test::runProcess({"python3", ZEL_TOTP_REFERENCE, "--phone", phone, "--secret", secret,
                          "--offset", std::to_string(offset), "--epoch", std::to_string(kEpoch),
                          "--now", std::to_string(static_cast<std::int64_t>(now))},
                         {});
    // A failure of the script is recorded here and its first line is returned all the same; the
    // caller's lookup then fails too.
    EXPECT_EQ(run.status, 0) << run.err;
    return test::firstLineOf(run.out);
}

// The codes a run between `before` and `after` may have used (two when a minute began).
std::set<std::string> referenceCodes(const std::string& phone, const std::string& secret,
                                     std::int64_t offset, double before, double after) {
    // A set, so two equal codes become one element. It covers a run that crosses at most one
    // minute boundary; a longer run could use a code between the two.
    return {referenceCode(phone, secret, offset, before),
            referenceCode(phone, secret, offset, after)};
}

class BindVerbsTest : public ::testing::Test {
protected:
    // The handlers run at request time and read the two status members through `this`, so a test
    // can change an answer between two runs without registering it again.
    void SetUp() override {
        server_.on("GET", "/UtcNow/", [](const test::RecordedRequest&) {
            test::Answer answer;
            // The clock is cut to whole seconds. At 1000.4 the answer is 1300; a program that
            // reads its own clock at 1000.5 finds 299.5, so the stored offset can fall just under
            // 300.
            answer.body =
                formatUtcTimestamp(static_cast<std::int64_t>(SystemClock().now()) + kServerAhead);
            return answer;
        });
        // The comma tells the two PUT requests apart: a code request names only the phone cipher,
        // an activation adds a comma and the activation code. This pattern stops at a comma, so it
        // does not cover the other's whole path.
        server_.on("PUT", "/v2/Activation/[^,]*", [this](const test::RecordedRequest&) {
            test::Answer answer;
            answer.status = sendStatus_;
            return answer;
        });
        server_.on("PUT", "/v2/Activation/[^,]*,[^,]*/", [this](const test::RecordedRequest&) {
            test::Answer answer;
            answer.status = activationStatus_;
            return answer;
        });
        home_.write(
            "settings.ini",
            "service_host = " + server_.hostPort() + "\nstore_host = " + server_.hostPort() +
                "\ncredential_store = file\ntoken_epoch = " + std::to_string(kEpoch) + "\n");
    }

    // Writes the two halves of a binding where the program keeps them: phone number and offset in
    // the preferences, the secret in the credentials. Both files get mode 0600 whatever the umask
    // is.
    void writeBinding(const std::string& phone, const std::string& secret, std::int64_t offset) {
        home_.write("preferences.json", nlohmann::json{{"sn", phone}, {"time", offset}}.dump());
        home_.write("credentials.json", nlohmann::json{{"secr", secret}}.dump());
        for (const char* file : {"preferences.json", "credentials.json"}) {
            std::filesystem::permissions(home_ / file, std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
        }
    }
    nlohmann::json preferences() const {
        if (!std::filesystem::exists(home_ / "preferences.json")) {
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(home_.read("preferences.json"));
    }
    // A missing file and a file without "secr" both give nullopt, so "nothing stored" has a single
    // form in the tests.
    std::optional<std::string> storedSecret() const {
        if (!std::filesystem::exists(home_ / "credentials.json")) {
            return std::nullopt;
        }
        const auto items = nlohmann::json::parse(home_.read("credentials.json"));
        if (!items.contains("secr")) {
            return std::nullopt;
        }
        return items["secr"].get<std::string>();
    }
    // Runs the program under an optional wrapper. With prefix {"unshare", "--net"} and args
    // {"send-code", kPhone} the command is unshare --net, the binary, then send-code and the
    // number. Each call is a new process, so what one run passes to the next goes through the home
    // directory, or a keyring when there is one.
    test::ProcessOutcome zeltoken(const std::vector<std::string>& args,
                                  std::vector<std::string> prefix = {},
                                  std::vector<std::string> env = {}) {
        std::vector<std::string> argv = std::move(prefix);
        argv.push_back(ZEL_ZELTOKEN_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        // Added for every run, so callers pass only the variables special to their case.
        env.push_back("ZELTOKEN_HOME=" + home_.path().string());
        return test::runProcess(argv, env);
    }
    // Leaves out the time requests, which are GETs, and keeps the order of arrival.
    std::vector<test::RecordedRequest> puts() const {
        std::vector<test::RecordedRequest> out;
        for (const auto& r : server_.requests()) {
            if (r.method == "PUT") {
                out.push_back(r);
            }
        }
        return out;
    }
    std::size_t timeRequests() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            n += r.path == "/UtcNow/" ? 1u : 0u;
        }
        return n;
    }
    // The activation code in an activation request's path.
    static std::string codeInPath(const std::string& path) {
        // Takes the six characters after the comma: a path ending in ",123456/" gives "123456".
        // Without a comma the result is empty and matches no reference code.
        const auto comma = path.find(',');
        return comma == std::string::npos ? "" : path.substr(comma + 1, 6);
    }

    test::LoopbackServer server_;
    test::TempDir home_;
    // The defaults are the accepting answers, 202 for a code request and 200 for an activation. A
    // test changes them to get a refusal.
    int sendStatus_ = 202;
    int activationStatus_ = 200;
};

TEST_F(BindVerbsTest, UnboundSendCodeDrivesTheBindPhoneScreen) {
    struct Row {
        const char* name;
        int status;
        const char* printed;
        int exit;
    };
    // Of the answers tried, 202 alone is a success. The row with 200 shows that not every 2xx
    // status will do.
    const Row rows[] = {
        {"accepted", 202, "发送成功\n", 0},
        {"answered 200", 200, "发送失败\n", 1},
        {"answered 500", 500, "发送失败\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row runs the program again, so the counts below must start from zero.
        server_.clearRequests();
        sendStatus_ = row.status;
        const test::ProcessOutcome run = zeltoken({"send-code", kPhone});
        EXPECT_EQ(run.out, row.printed);
        EXPECT_EQ(run.status, row.exit) << run.err;
        // The screen calibrated while loading, then sent the code request.
        EXPECT_EQ(timeRequests(), 1u);
        const auto sent = puts();
        ASSERT_EQ(sent.size(), 1u);
        // The whole target is compared, so nothing may follow the cipher: no comma, no code and no
        // query.
        EXPECT_EQ(sent[0].target, std::string("/v2/Activation/") + kPhoneCipher);
        EXPECT_FALSE(preferences().contains("sn")) << "a code request binds nothing";
    }
}

TEST_F(BindVerbsTest, TwoSendCodesAtOnceAreTwoDistinctSignedRequests) {
    // Two processes on one token home in the same second: the service would refuse a second
    // request with the first's TimeStamp and URL as a replay, so the later one waits for the
    // next second (the token home's last-signed ledger).
    test::ProcessOutcome first;
    test::ProcessOutcome second;
    std::thread other([&] { second = zeltoken({"send-code", kPhone}); });
    first = zeltoken({"send-code", kPhone});
    other.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    const auto sent = puts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, sent[1].target);
    EXPECT_NE(sent[0].header("TimeStamp"), sent[1].header("TimeStamp"));
    EXPECT_NE(sent[0].header("sign"), sent[1].header("sign"));
}

TEST_F(BindVerbsTest, UnboundBindStoresTheBindingAndPrintsItsCode) {
    // Taken around the run: the codes it used belong to a moment between the two readings.
    const double before = SystemClock().now();
    const test::ProcessOutcome run = zeltoken({"bind", kPhone, "k9Q2x7"});
    const double after = SystemClock().now();
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const nlohmann::json prefs = preferences();
    ASSERT_TRUE(prefs.contains("sn"));
    EXPECT_EQ(prefs["sn"], kPhone);
    EXPECT_EQ(storedSecret(), std::optional<std::string>("k9Q2x7"));
    ASSERT_TRUE(prefs.contains("time"));
    const auto offset = prefs["time"].get<std::int64_t>();
    // Just under 300 is normal, because the service drops its fraction of a second and time passes
    // before the answer is used. The 2 s leave room for that and no more.
    EXPECT_GE(offset, kServerAhead - 2);
    EXPECT_LE(offset, kServerAhead);

    // The printed code is the password screen's, as `zeltoken code` prints it.
    const std::string printed = test::firstLineOf(run.out);
    // The code is the only line: no success alert comes before or after it.
    EXPECT_EQ(run.out, printed + "\n");
    EXPECT_EQ(referenceCodes(kPhone, "k9Q2x7", offset, before, after).count(printed), 1u)
        << printed;
    // The activation code is that of the step before, with the calibrated offset.
    const auto sent = puts();
    ASSERT_EQ(sent.size(), 1u);
    // Taking 60 from the offset moves the reference one step back. Should a minute turn during the
    // run, the set holds both possible steps.
    EXPECT_EQ(referenceCodes(kPhone, "k9Q2x7", offset - 60, before, after)
                  .count(codeInPath(sent[0].path)),
              1u);
    // The comma is part of the prefix, so the cipher must end exactly where the code begins.
    EXPECT_EQ(sent[0].path.rfind(std::string("/v2/Activation/") + kPhoneCipher + ",", 0), 0u);

    // The diagnostics on standard error carry no secret.
    for (const std::string secret : {"k9Q2x7", "secret_key", "/v2/Activation", kPhoneCipher}) {
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
    }

    const double before2 = SystemClock().now();
    // A second process knows only what is on disk, so a correct code here shows that phone, secret
    // and offset were all kept.
    const test::ProcessOutcome code = zeltoken({"code"});
    const double after2 = SystemClock().now();
    EXPECT_EQ(code.status, 0) << code.err;
    EXPECT_EQ(referenceCodes(kPhone, "k9Q2x7", offset, before2, after2)
                  .count(test::firstLineOf(code.out)),
              1u);
}

TEST_F(BindVerbsTest, RefusedBindPrintsTheAlertAndStoresNothing) {
    // Affects the activation request only; the time request is still answered.
    activationStatus_ = 403;
    const test::ProcessOutcome run = zeltoken({"bind", kPhone, "k9Q2x7"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "验证失败\n请检查您的验证码！\n");
    EXPECT_FALSE(preferences().contains("sn"));
    // Neither half may be left behind: a phone number without its secret would already count as
    // bound.
    EXPECT_EQ(storedSecret(), std::nullopt);
    // Exit code 2 is that of an unbound home; 1 would mean a binding that could not be read.
    EXPECT_EQ(zeltoken({"code"}).status, 2) << "still unbound";
}

// The service accepts the new binding but this machine cannot keep it: the earlier binding stays
// whole (phone, code and a legacy "secr"), the verb says why and exits 1.
TEST_F(BindVerbsTest, RefusedCredentialWriteKeepsTheEarlierBindingWhole) {
    const std::string longCode(700, '7');  // credentials.json passes the 512-byte file limit
    struct Row {
        const char* name;
        const char* backend;
        std::string newCode;
        std::vector<std::string> prefix;
        std::vector<std::string> env;
        const char* earlierSecret;
        bool legacy;  // the earlier code is a "secr" preference left by an earlier install
    };
    const std::vector<Row> rows = {
        {"full file store",
         "file",
         longCode,
         {"sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""},
         {},
         "k9Q2x7",
         false},
        {"no Secret Service",
         "secret-service",
         "222222",
         {},
         {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string()},
         "111111",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(home_ / "credentials.json");
        home_.write("settings.ini", "service_host = " + server_.hostPort() +
                                        "\ncredential_store = " + row.backend +
                                        "\ntoken_epoch = " + std::to_string(kEpoch) + "\n");
        if (row.legacy) {
            home_.write(
                "preferences.json",
                nlohmann::json{{"sn", kPhone}, {"secr", row.earlierSecret}, {"time", 0}}.dump());
        } else {
            writeBinding(kPhone, row.earlierSecret, 0);
        }
        const std::string prefsBefore = home_.read("preferences.json");

        const test::ProcessOutcome run =
            zeltoken({"bind", kNewPhone, row.newCode}, row.prefix, row.env);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(puts().size(), 1u) << "the service was asked";
        EXPECT_NE(run.out.find("验证码未能保存！"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("无法保存绑定：验证码未能保存："), std::string::npos) << run.err;
        EXPECT_EQ(home_.read("preferences.json"), prefsBefore);
        EXPECT_EQ(storedSecret(),
                  row.legacy ? std::nullopt : std::optional<std::string>(row.earlierSecret));

        const double before = SystemClock().now();
        const test::ProcessOutcome code = zeltoken({"code"}, {}, row.env);
        const double after = SystemClock().now();
        EXPECT_EQ(code.status, 0) << code.err;
        EXPECT_EQ(referenceCodes(kPhone, row.earlierSecret, 0, before, after)
                      .count(test::firstLineOf(code.out)),
                  1u)
            << "the earlier binding's code";
        server_.clearRequests();
    }
}

// The default store over SSH: no credential_store key, no session bus. The binding goes to the
// file, and it is read from there when a bus with a keyring comes back; a binding made while the
// keyring is there lives in the keyring and is never mistaken for the file's.
TEST_F(BindVerbsTest, AutoStoreBindsWithoutASessionBusAndKeepsWorkingWithOne) {
    // An empty directory to stand as XDG_RUNTIME_DIR. Clearing the bus address alone is not
    // enough, because D-Bus clients may look for a socket named "bus" in the runtime directory.
    std::filesystem::create_directories(home_ / "runtime");
    home_.write("settings.ini", "service_host = " + server_.hostPort() +
                                    "\ntoken_epoch = " + std::to_string(kEpoch) + "\n");
    const std::vector<std::string> noBus = {"DBUS_SESSION_BUS_ADDRESS=",
                                            "XDG_RUNTIME_DIR=" + (home_ / "runtime").string()};
    const std::vector<std::string> withKeyring = {"sh", ZEL_WITH_KEYRING};
    // Checks `code` in a given environment. The offset is read at each call, because a later bind
    // may store another. An ASSERT in here leaves just the lambda, and the test goes on.
    auto expectCode = [&](const std::string& phone, const std::string& secret,
                          const std::vector<std::string>& prefix,
                          const std::vector<std::string>& env) {
        const std::int64_t offset = preferences()["time"].get<std::int64_t>();
        const double before = SystemClock().now();
        const test::ProcessOutcome code = zeltoken({"code"}, prefix, env);
        const double after = SystemClock().now();
        ASSERT_EQ(code.status, 0) << code.err;
        EXPECT_EQ(
            referenceCodes(phone, secret, offset, before, after).count(test::firstLineOf(code.out)),
            1u);
    };

    const double before = SystemClock().now();
    std::vector<std::string> noBusVerbose = noBus;
    // The choice of store is reported in the log, so it must go to standard error for the check
    // below.
    noBusVerbose.push_back("ZELTOKEN_LOG=stderr");
    const test::ProcessOutcome bind = zeltoken({"bind", kPhone, "k9Q2x7"}, {}, noBusVerbose);
    const double after = SystemClock().now();
    ASSERT_EQ(bind.status, 0) << bind.out << bind.err;
    const std::int64_t offset = preferences()["time"].get<std::int64_t>();
    EXPECT_EQ(
        referenceCodes(kPhone, "k9Q2x7", offset, before, after).count(test::firstLineOf(bind.out)),
        1u);
    EXPECT_NE(bind.err.find("credential store: credentials.json in the token home (no session "
                            "bus)"),
              std::string::npos)
        << bind.err;
    // The preferences record which store holds the secret. Later runs depend on this, not on which
    // store happens to answer.
    EXPECT_EQ(preferences()["secr_store"], "file");
    EXPECT_EQ(storedSecret(), std::optional<std::string>("k9Q2x7"));
    // Here the program created the file itself, so the mode is its own doing and not that of
    // writeBinding().
    EXPECT_EQ(std::filesystem::status(home_ / "credentials.json").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // First in the environment of the bind, then with a keyring that answers but holds nothing for
    // this binding.
    expectCode(kPhone, "k9Q2x7", {}, noBus);
    expectCode(kPhone, "k9Q2x7", withKeyring, {});  // the bus is back

    // Moved while a keyring answers: the new code lives there, the file keeps the old one, and
    // without the bus `code` fails rather than print the code of the file's secret.
    const std::vector<std::string> bindWithKeyring = {"sh", ZEL_WITH_KEYRING, "sh", "-c",
                                                      "\"$0\" \"$@\" && \"$0\" code"};
    const double beforeMove = SystemClock().now();
    // The inner shell runs the binary with the bind arguments and then, only if that succeeded,
    // once more with `code`. Both run inside one keyring session, so the second can read what the
    // first stored.
    const test::ProcessOutcome moved =
        zeltoken({"bind", kNewPhone, "m0v3d"}, bindWithKeyring, {"ZELTOKEN_LOG=stderr"});
    const double afterMove = SystemClock().now();
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_NE(moved.err.find("credential store: the Secret Service"), std::string::npos)
        << moved.err;
    // Both lines (bind's code, then code's) are the new binding's codes of that time: a step can
    // begin between the two programs.
    const auto movedCodes = referenceCodes(
        kNewPhone, "m0v3d", preferences()["time"].get<std::int64_t>(), beforeMove, afterMove);
    const auto firstEnd = moved.out.find('\n');
    // Asserted, because the substrings below depend on this position.
    ASSERT_NE(firstEnd, std::string::npos) << moved.out;
    EXPECT_EQ(movedCodes.count(moved.out.substr(0, firstEnd)), 1u) << moved.out;
    EXPECT_EQ(movedCodes.count(test::firstLineOf(moved.out.substr(firstEnd + 1))), 1u)
        << "the keyring gives the new code back: " << moved.out;
    // Two newlines in all: an alert or a third line would fail here.
    EXPECT_EQ(std::count(moved.out.begin(), moved.out.end(), '\n'), 2) << moved.out;
    EXPECT_EQ(preferences()["secr_store"], "secret-service");
    // The old secret stays in the file, which is what makes the next check meaningful: a fallback
    // to the file would find something to read.
    EXPECT_EQ(storedSecret(), std::optional<std::string>("k9Q2x7"));
    const test::ProcessOutcome lost = zeltoken({"code"}, {}, noBus);
    // Exit code 1 and not 2: the home is bound, but its secret cannot be reached. Nothing is
    // printed, as a wrong code would look like a right one.
    EXPECT_EQ(lost.status, 1) << lost.out;
    EXPECT_EQ(lost.out, "");
}

TEST_F(BindVerbsTest, BoundVerbsDriveTheReplacePhoneScreen) {
    // The offset 120 tells the stored value apart from the 0 that the replace phone screen uses
    // for its activation code.
    writeBinding(kPhone, "k9Q2x7", 120);

    const test::ProcessOutcome sent = zeltoken({"send-code", kNewPhone});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "发送成功\n");
    ASSERT_EQ(puts().size(), 1u);
    // The new number is the one encrypted, not the bound one.
    EXPECT_EQ(puts()[0].target, std::string("/v2/Activation/") + kNewPhoneCipher);

    // Stays at 500 for the rest of the test. The binds below do not send a code request, so it
    // does not matter to them.
    sendStatus_ = 500;
    const test::ProcessOutcome refusedCode = zeltoken({"send-code", kNewPhone});
    EXPECT_EQ(refusedCode.status, 1);
    EXPECT_EQ(refusedCode.out, "发送失败\n");

    activationStatus_ = 403;
    const test::ProcessOutcome refused = zeltoken({"bind", kNewPhone, "x3y4z5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "验证失败\n请检查您的验证码！\n");
    // The phone number and the secret are checked separately, since they live in two files and one
    // could change without the other.
    EXPECT_EQ(preferences()["sn"], kPhone) << "the previous binding stays";
    EXPECT_EQ(storedSecret(), std::optional<std::string>("k9Q2x7"));

    activationStatus_ = 200;
    // Drops the requests of the three runs above, so the counts at the end describe the accepted
    // bind alone.
    server_.clearRequests();
    const double before = SystemClock().now();
    const test::ProcessOutcome run = zeltoken({"bind", kNewPhone, "x3y4z5"});
    const double after = SystemClock().now();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(preferences()["sn"], kNewPhone);
    // The move replaces phone and secret but keeps the offset.
    EXPECT_EQ(preferences()["time"], 120);
    EXPECT_EQ(storedSecret(), std::optional<std::string>("x3y4z5"));
    // The printed code uses the stored 120, while the activation code below uses -60. That is 180
    // s, or three steps, between two codes of one run.
    EXPECT_EQ(
        referenceCodes(kNewPhone, "x3y4z5", 120, before, after).count(test::firstLineOf(run.out)),
        1u)
        << run.out;
    // No calibration in this process: the activation code has offset 0 minus 60.
    ASSERT_EQ(puts().size(), 1u);
    EXPECT_EQ(
        referenceCodes(kNewPhone, "x3y4z5", -60, before, after).count(codeInPath(puts()[0].path)),
        1u);
    EXPECT_EQ(timeRequests(), 0u) << "the replace phone screen does not calibrate";
}

// Every process's command line that holds `text` (other users may read /proc/PID/cmdline).
std::vector<std::string> commandLinesHolding(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::optional<std::string> line = test::readFileBytes(entry.path() / "cmdline");
        if (line && line->find(text) != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

TEST_F(BindVerbsTest, BindReadsTheCodeFromStandardInputAndNoCommandLineHoldsIt) {
    // A code of this run only, so that no other test's command line can hold it. Looked for
    // while zeltoken waits for the activation's answer, so while the bind runs.
    std::string code = "c";
    code += std::to_string(::getpid());
    std::vector<std::string> holders = {"not looked"};
    server_.on("PUT", "/v2/Activation/[^,]*,[^,]*/", [&](const test::RecordedRequest&) {
        holders = commandLinesHolding(code);
        return test::Answer{};
    });
    // The code reaches zeltoken through a pipe from the shell's built-in printf: no process
    // is started with it as an argument.
    const test::ProcessOutcome run =
        zeltoken({"bind", kPhone}, {"sh", "-c", R"(printf '%s\n' "$ZEL_TEST_CODE" | "$0" "$@")"},
                 {"ZEL_TEST_CODE=" + code});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(storedSecret(), std::optional<std::string>(code));
    EXPECT_TRUE(holders.empty()) << "a command line holds the code: pid " << holders.front();
    EXPECT_EQ(run.err.find("other users"), std::string::npos) << run.err;

    // The code as an argument still binds, and says who else can see it.
    const test::ProcessOutcome argument = zeltoken({"bind", kPhone, "k9Q2x8"});
    EXPECT_EQ(argument.status, 0) << argument.err;
    EXPECT_EQ(storedSecret(), std::optional<std::string>("k9Q2x8"));
    EXPECT_NE(argument.err.find("命令行上的验证码其他用户也能看到"), std::string::npos)
        << argument.err;

    // Nothing on standard input (it is /dev/null): nothing is sent.
    server_.clearRequests();
    const test::ProcessOutcome none = zeltoken({"bind", kPhone});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("标准输入中没有验证码"), std::string::npos) << none.err;
    EXPECT_TRUE(puts().empty());
}

TEST_F(BindVerbsTest, UsageErrors) {
    struct Row {
        std::vector<std::string> args;
        const char* usage;
    };
    const Row rows[] = {
        {{"send-code"}, "用法：zeltoken send-code PHONE\n"},
        {{"send-code", "1", "2"}, "用法：zeltoken send-code PHONE\n"},
        {{"bind"}, "用法：zeltoken bind PHONE [CODE]\n"},
        {{"bind", "1", "2", "3"}, "用法：zeltoken bind PHONE [CODE]\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.usage);
        const test::ProcessOutcome run = zeltoken(row.args);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.err, row.usage);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(server_.requestCount(), 0u);
}

// In a network namespace of its own (loopback down) the monitor reports the service host
// unreachable: the bind phone screen says so and sends nothing. Needs the right to create one.
TEST_F(BindVerbsTest, UnboundVerbsWithoutANetworkShowTheNetworkAlert) {
    // Tries the same wrapper on a harmless command first. Where the right is missing, the test is
    // skipped and not counted as a failure.
    if (test::runProcess({"unshare", "--net", "true"}, {}).status != 0) {
        GTEST_SKIP() << "cannot create a network namespace here";
    }
    // The program gets a loopback interface of its own while the server stays on the test's, so no
    // request can reach it. The alert's message names the connection, unlike that of a request the
    // service refused.
    const test::ProcessOutcome sent = zeltoken({"send-code", kPhone}, {"unshare", "--net"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.out, "发送失败\n请检查您的网络连接！\n");
    const test::ProcessOutcome bound = zeltoken({"bind", kPhone, "k9Q2x7"}, {"unshare", "--net"});
    EXPECT_EQ(bound.status, 1);
    EXPECT_EQ(bound.out, "验证失败\n请检查您的网络连接！\n");
    EXPECT_FALSE(preferences().contains("sn"));
    // Holds for both runs, the calibration at loading included.
    EXPECT_EQ(server_.requestCount(), 0u);
}

}  // namespace
}  // namespace zel
