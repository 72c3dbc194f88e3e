// Black-box: the built zeltoken's verbs watch, calibrate, info and check-update against a token
// home on disk (file credential store) and a loopback service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/cli/RunProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"
#include "wire/ServerTime.h"

// Runs the built zeltoken binary as a child process and checks its exit status, its two output
// streams and the token home it leaves behind. Tests fill the home through writeHome, script the
// loopback server where an answer matters, and run a verb to its end with run. The watch test
// instead keeps a Process open, so that it can read one line, send a signal and then collect the
// rest. Expected codes come from a separate Python script, and served times are computed from this
// machine's clock at the moment of the request.
extern char** environ;

namespace zel {
namespace {

// A status of -1 means the child did not exit by itself, for example because a signal ended it.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A zeltoken process with its output streams on pipes.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::filesystem::path& home) {
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Drops inherited variables that begin with ZELTOKEN_, so the settings of the shell
            // running the tests cannot change the child's behaviour. The home is then added as the
            // only one of them.
            if (entry.rfind("ZELTOKEN_", 0) != 0) {
                envText.push_back(entry);
            }
        }
        envText.push_back("ZELTOKEN_HOME=" + home.string());
        // These pointers refer into the strings of envText, so that vector must be complete first:
        // a later push_back could move the strings and leave the pointers dangling. The same holds
        // for argText and argv below.
        std::vector<char*> envp;
        for (auto& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argText{ZEL_ZELTOKEN_BINARY};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argText) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int outPipe[2];
        int errPipe[2];
        // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes
        // on descriptors 1 and 2 do not carry the flag, so the child's output still reaches the
        // pipes.
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        // Standard input reports its end at once, so a verb that reads it cannot wait on the
        // terminal of the test run.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int spawned =
            posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write ends, or reading would never report end of file even
        // after the child has exited.
        close(outPipe[1]);
        close(errPipe[1]);
        fds_[0] = outPipe[0];
        fds_[1] = errPipe[0];
        // posix_spawn returns the error number itself and may leave pid_ unspecified, so it is
        // reset to keep the destructor from signalling an unrelated process.
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start zeltoken";
            pid_ = -1;
        }
    }
    // Ends and reaps a child that is still running when a failed ASSERT leaves the test early.
    // After finish, pid_ is -1 and only descriptors that are still open remain to be closed.
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // Reads until standard output holds a complete line (or the bound passes); that line.
    std::string firstLine(std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
        // The deadline is fixed once, so output that arrives in small pieces does not extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (outcome_.out.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A successful read may have brought only standard error or part of a line, hence the
            // loop tests for the newline again with the time that is left.
            if (left.count() <= 0 || !readOnce(static_cast<int>(left.count()))) {
                break;
            }
        }
        const auto end = outcome_.out.find('\n');
        // An empty result means no complete line arrived. The text stays in outcome_, so finish
        // later returns this line together with what followed it.
        return end == std::string::npos ? std::string() : outcome_.out.substr(0, end);
    }
    // Meant for a child that has been started and not yet reaped, so call it before finish, which
    // resets pid_.
    void signal(int signo) { kill(pid_, signo); }

    // Reads both streams to their end and reaps the process (30 s bound).
    Outcome finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Both streams are drained before waitpid, because a child blocked on a full pipe could
        // not exit. readOnce sets a descriptor to -1 at its end of file, which is what ends this
        // loop.
        while (fds_[0] >= 0 || fds_[1] >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "zeltoken did not finish";
                kill(pid_, SIGKILL);
                break;
            }
            if (!readOnce(static_cast<int>(left.count()))) {
                break;
            }
        }
        int wstatus = 0;
        waitpid(pid_, &wstatus, 0);
        pid_ = -1;
        outcome_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return outcome_;
    }

private:
    // Waits up to timeoutMs for either stream and takes at most 4096 bytes from each one that is
    // ready. False means a timeout or a poll error; true may also mean that a stream just ended,
    // so callers must look at the state again.
    bool readOnce(int timeoutMs) {
        // poll ignores a negative descriptor and clears its revents, so a stream that has already
        // ended can stay in the array.
        pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) <= 0) {
            return false;
        }
        std::string* sinks[2] = {&outcome_.out, &outcome_.err};
        for (int i = 0; i < 2; ++i) {
            // Tests for any event rather than POLLIN alone: when the writer has closed an empty
            // pipe, POLLHUP can come by itself, and the read below then returns 0 and closes the
            // stream.
            if (fds_[i] < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds_[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    Outcome outcome_;
};

class AppVerbs : public ::testing::Test {
protected:
    // A null prefs or an empty secret leaves that file unwritten but does not delete one from an
    // earlier call, so a test that calls this twice must remove stale files itself.
    void writeHome(const std::string& serviceHost, const nlohmann::json& prefs,
                   const std::string& secret = {}) {
        // Both hosts point at the same server, and the file credential store keeps the run
        // independent of any keyring on the machine.
        home.write("settings.ini", "service_host = " + serviceHost + "\nstore_host = " +
                                       serviceHost + "\ncredential_store = file\n");
        if (!prefs.is_null()) {
            home.write("preferences.json", prefs.dump());
            std::filesystem::permissions(
                home / "preferences.json",
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        if (!secret.empty()) {
            home.write("credentials.json", nlohmann::json{{"secr", secret}}.dump());
            std::filesystem::permissions(
                home / "credentials.json",
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
    }
    // A missing file reads as an empty object, so callers can use value() with a default; on a
    // null JSON value that call would throw.
    nlohmann::json prefs() const {
        if (!std::filesystem::exists(home / "preferences.json")) {
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(home.read("preferences.json"));
    }
    Outcome run(const std::vector<std::string>& args) {
        return Process(args, home.path()).finish();
    }
    std::string deadHost() const { return deadPort_.host(); }
    test::DeadPort deadPort_;  // held for the test's life, so no other test takes the port
    // The service's clock `offset` seconds ahead of this machine's, in whole seconds. The phone's
    // clock is read after the answer and the offset truncated toward zero, so the answer names
    // the whole second that makes the difference fall just inside (offset, offset + 1) or
    // (offset - 1, offset]: the stored offset is `offset`, or one nearer zero when the exchange
    // happened to straddle a second.
    void serveTime(std::int64_t offset) {
        // The handler runs at each request, after serveTime has returned, so offset is captured by
        // value.
        server.on("GET", "/UtcNow/", [offset](const test::RecordedRequest&) {
            test::Answer answer;
            const auto now = static_cast<std::int64_t>(std::floor(SystemClock().now()));
            // Example for 3600: at 1000.4 the answer names 1000 + 3600 + 1 = 4601. Read back at
            // 1000.5 the difference is 3600.5, stored as 3600; read at 1001.2 it is 3599.8, stored
            // as 3599.
            answer.body = formatUtcTimestamp(now + offset + (offset >= 0 ? 1 : 0));
            return answer;
        });
    }

    test::TempDir home;
    test::LoopbackServer server;
};

// The offset 7 differs from zero and from the offsets the tests serve, so a value left alone can
// be told from one that was reset or recalibrated.
const nlohmann::json kBound = {{"sn", "13800138000"}, {"time", 7}};

// The code of the bound token at `now` with `offset`, from tests/tools/totp_reference.py
// (python3 hmac/hashlib, not the project's code).
std::string referenceCode(std::int64_t offset, double now) {
    const test::ProcessOutcome ref =
        test::runProcess({"python3", ZEL_TOTP_REFERENCE, "--phone", "13800138000", "--secret",
                          "246810", "--offset", std::to_string(offset), "--epoch", "1262304000",
                          "--now", std::to_string(static_cast<std::int64_t>(now))},
                         {});
    // An EXPECT, since the fatal ASSERT macros can only be used in functions that return void.
    EXPECT_EQ(ref.status, 0) << ref.err;
    return test::firstLineOf(ref.out);
}

TEST_F(AppVerbs, CalibrateBoundStoresTheServiceOffsetAndPrintsTheSuccessAlert) {
    writeHome(server.hostPort(), kBound, "246810");
    serveTime(3600);
    const Outcome r = run({"calibrate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "校准成功\n");
    const auto stored = prefs().value("time", std::int64_t{0});
    EXPECT_TRUE(stored == 3600 || stored == 3599) << stored;
    EXPECT_EQ(prefs().value("sn", ""), "13800138000");

    // `code` then prints the code of the calibrated offset.
    const double before = SystemClock().now();
    const Outcome code = run({"code"});
    const double after = SystemClock().now();
    ASSERT_EQ(code.status, 0) << code.err;
    // The clock was read on both sides of the run because a new code may begin in between; the
    // code of either moment is right.
    EXPECT_TRUE(code.out == referenceCode(stored, before) + "\n" ||
                code.out == referenceCode(stored, after) + "\n")
        << code.out;

    // `info` tells what the clock was off by (3600 s against the persisted 7) and that the
    // calibration corrected it.
    const Outcome info = run({"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    // The difference is 3600 - 7 = 3593, or 3592 when the stored offset came out as 3599, which is
    // why the last digit may be 2 or 3.
    EXPECT_TRUE(
        std::regex_search(info.out, std::regex("\n时钟：与服务相差 \\+359[23] 秒，测于 "
                                               "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC；"
                                               "已由那次校准修正\n")))
        << info.out;
}

TEST_F(AppVerbs, CalibrateUnboundIsTheBindScreensCalibration) {
    writeHome(server.hostPort(), nlohmann::json());
    serveTime(-120);
    const Outcome r = run({"calibrate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "校准成功\n");
    const auto stored = prefs().value("time", std::int64_t{0});
    EXPECT_TRUE(stored == -120 || stored == -119) << stored;
}

TEST_F(AppVerbs, CalibrateWithTheServiceStoppedFailsAndChangesNothing) {
    struct Row {
        const char* name;
        nlohmann::json prefs;
        const char* out;
    };
    // A bound token prints a second line with the network message, an unbound one the title alone.
    // The unbound row still stores a "time", so there is a file whose contents can be compared.
    const Row rows[] = {
        {"bound", kBound, "校准失败\n网络异常请稍后再试\n"},
        {"unbound", nlohmann::json{{"time", 7}}, "校准失败\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeHome(deadHost(), row.prefs, "246810");
        const std::string before = home.read("preferences.json");
        const Outcome r = run({"calibrate"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        // Compares the raw text, so even a rewrite of the same values in another layout would
        // count as a change.
        EXPECT_EQ(home.read("preferences.json"), before);
    }
}

TEST_F(AppVerbs, CalibrateAnswerThatIsNoTimeFailsAndChangesNothing) {
    writeHome(server.hostPort(), kBound, "246810");
    // The status is 200, so the failure has to come from the body not parsing as a timestamp.
    server.answer("GET", "/UtcNow/", 200, "<html>busy</html>");
    const Outcome r = run({"calibrate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "校准失败\n网络异常请稍后再试\n");
    EXPECT_EQ(prefs().value("time", 0), 7);
}

TEST_F(AppVerbs, InfoPrintsThePhoneNumberAndThePersistedOffset) {
    writeHome(server.hostPort(), kBound, "246810");
    Outcome r = run({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "手机号码：13800138000\n时钟偏移：7\n时钟：尚未与服务对比\n");

    writeHome(server.hostPort(), nlohmann::json{{"time", -3}});
    // The call above passes no secret and so leaves the first run's credentials.json in place;
    // removing it makes the token wholly unbound.
    std::filesystem::remove(home / "credentials.json");
    r = run({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "手机号码：（未绑定）\n时钟偏移：-3\n时钟：尚未与服务对比\n");
    EXPECT_EQ(server.requestCount(), 0u);  // info asks nothing of the service
}

TEST_F(AppVerbs, InfoEscapesTheControlsOfAStoredPhone) {
    // A preferences.json written by something else: an ESC would clear the screen, retitle the
    // terminal or set its clipboard (OSC 52); a line break would forge an "offset:" line.
    writeHome(server.hostPort(),
              nlohmann::json{{"sn",
                              "138\x1b[2J\x1b]52;c;aGk=\x07\noffset: 99\xc2\x9b"
                              "1"},
                             {"time", 7}},
              "246810");
    const Outcome r = run({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
    EXPECT_EQ(test::firstLineOf(r.out),
              "手机号码：138\\x1b[2J\\x1b]52;c;aGk=\\x07\\x0aoffset: 99\\u009b1");
    EXPECT_NE(r.out.find("\n时钟偏移：7\n"), std::string::npos) << r.out;
}

TEST_F(AppVerbs, CheckUpdatePrintsThePromptOnlyWhenAnotherVersionIsListed) {
    writeHome(server.hostPort(), kBound, "246810");
    struct Row {
        const char* name;
        std::string body;
        const char* out;
        int status;  // 1 when the store gave no usable answer
    };
    // An empty result list is a usable answer and exits 0 without a prompt, while a body that is
    // not JSON exits 1 although its HTTP status is 200. The first row relies on
    // ZEL_PROJECT_VERSION being something other than 0.9.
    const Row rows[] = {
        {"otherVersion", R"({"resultCount":1,"results":[{"version":"0.9"}]})",
         "检测到更新\n点击更新跳转到Appstore\n", 0},
        {"sameVersion",
         std::string(R"({"resultCount":1,"results":[{"version":")") + ZEL_PROJECT_VERSION + "\"}]}",
         "", 0},
        {"noResults", R"({"resultCount":0,"results":[]})", "", 0},
        {"notJson", "<html></html>", "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Forgets the previous row's request, so the count of exactly one below applies to this
        // run alone.
        server.clearRequests();
        server.answer("GET", "/lookup", 200, row.body);
        const Outcome r = run({"check-update"});
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(r.out, row.out);
        if (row.status == 1) {
            EXPECT_EQ(r.err, "zeltoken: 应用商店的应答（状态 200）不是查询应答\n");
        }
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/lookup?id=1000000001");
    }
    writeHome(deadHost(), kBound, "246810");
    const Outcome dead = run({"check-update"});
    EXPECT_EQ(dead.status, 1) << "no answer is no \"up to date\"";
    EXPECT_EQ(dead.out, "");
    // rfind with position 0 is a prefix test; it stops after the colon because the port differs
    // from run to run.
    EXPECT_EQ(dead.err.rfind("zeltoken: 应用商店（127.0.0.1:", 0), 0u) << dead.err;
}

TEST_F(AppVerbs, WatchShowsTheCodeAndSecondsUntilInterrupted) {
    writeHome(server.hostPort(), kBound, "246810");
    // Held as a Process instead of going through run, since watch keeps going until it is
    // signalled.
    Process watch({"watch"}, home.path());
    // Kept in a named variable because the match results hold iterators into this string.
    const std::string line = watch.firstLine();
    std::smatch m;
    // Group 1 is the code with a blank after each digit, group 2 the seconds left, and group 3 the
    // optional part that announces the next code.
    ASSERT_TRUE(std::regex_match(
        line, m, std::regex(R"re((\d \d \d \d \d \d )  (\d+)"(  下一个 (\d \d \d \d \d \d ))?)re")))
        << line;
    // The next code in the last ten seconds only, as the window shows it.
    EXPECT_EQ(m[3].matched, std::stoi(m[2]) <= 10) << line;
    const int left = std::stoi(m[2]);
    EXPECT_GE(left, 1);
    EXPECT_LE(left, 60);
    // The interrupt must lead to an orderly exit with 0; a child killed by the signal itself would
    // be reported as -1.
    watch.signal(SIGINT);
    const Outcome r = watch.finish();
    EXPECT_EQ(r.status, 0) << r.err;

    // The digits are the code `zeltoken code` prints (the same minute unless it just turned).
    const Outcome code = run({"code"});
    ASSERT_EQ(code.status, 0);
    std::string digits = m[1];
    std::erase(digits, ' ');
    // With two seconds or fewer left, the next code could begin before the second process reads
    // the clock, so the comparison is skipped.
    if (left > 2) {
        EXPECT_EQ(digits + "\n", code.out);
    }
}

TEST_F(AppVerbs, WatchUnboundExits2) {
    writeHome(server.hostPort(), nlohmann::json());
    const Outcome r = run({"watch"});
    // Being unbound has its own exit status, apart from 1 for a failed operation and 64 for wrong
    // usage.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST_F(AppVerbs, VerbsTakeNoArguments) {
    writeHome(server.hostPort(), kBound, "246810");
    // The home is fully bound, so the extra argument is what makes each verb refuse, and the usage
    // text must name that same verb.
    for (const char* verb : {"watch", "calibrate", "info", "check-update"}) {
        SCOPED_TRACE(verb);
        const Outcome r = run({verb, "extra"});
        EXPECT_EQ(r.status, 64);
        EXPECT_NE(r.err.find(std::string("用法：zeltoken ") + verb), std::string::npos);
    }
}

}  // namespace
}  // namespace zel
