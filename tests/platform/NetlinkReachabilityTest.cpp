// The Linux reachability monitor against real network namespaces: first report, one report per
// change of flags or route, self-reference, start failure, and a clean process exit while
// monitors still run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/Reachability.h"
#include "tests/support/TempDir.h"
#include "tests/support/netns/Netns.h"

namespace zel {
namespace {

using test::NetnsLab;
using test::ReportRecorder;
using Verdicts = std::vector<bool>;

class NetlinkMonitorLab : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        lab_ = NetnsLab::create(why);
        if (!lab_) {
            GTEST_SKIP() << why;
        }
    }

    void TearDown() override {
        if (!lab_) {
            return;
        }
        // Quiet this test's monitors (they run on) before the next test: without B every route
        // of A is gone, so each one's last word is "unreachable".
        lab_->removeB();
        EXPECT_TRUE(recorder_->waitAllUnreachable(monitors_))
            << "a monitor did not report the lab's removal";
        lab_.reset();
    }

    // Creates and starts a monitor inside namespace A and lets go of it; its reports land in the
    // recorder under the returned number.
    std::weak_ptr<ReachabilityMonitor> startInA(const std::string& host,
                                                const std::string& hostsFile = {}) {
        const int id = monitors_++;
        std::weak_ptr<ReachabilityMonitor> watched;
        bool started = false;
        const bool joined = lab_->runInA(
            [&] {
                auto monitor = backend_->create(host);
                if (!monitor) {
                    return;
                }
                auto recorder = recorder_;
                monitor->setReachableCallback(
                    [recorder, id](ReachabilityMonitor&) { recorder->record(id, true); });
                monitor->setUnreachableCallback(
                    [recorder, id](ReachabilityMonitor&) { recorder->record(id, false); });
                started = monitor->start();
                watched = monitor;
            },
            hostsFile);
        EXPECT_TRUE(joined) << "could not enter namespace " << lab_->a();
        EXPECT_TRUE(started) << "monitor of " << host << " did not start";
        return watched;
    }

    // Waits until monitor `id` has given `count` reports, then returns all of its verdicts.
    Verdicts verdictsAfter(int id, std::size_t count) {
        std::size_t total = 0;
        for (;;) {
            Verdicts v = recorder_->verdicts(id);
            if (v.size() >= count) {
                return v;
            }
            total = recorder_->reports().size();
            if (!recorder_->waitForCount(total + 1)) {
                return recorder_->verdicts(id);
            }
        }
    }

    std::unique_ptr<NetnsLab> lab_;
    std::unique_ptr<ReachabilityBackend> backend_ = makeNetlinkReachabilityBackend();
    std::shared_ptr<ReportRecorder> recorder_ = std::make_shared<ReportRecorder>();
    int monitors_ = 0;
};

struct FlagsRow {
    const char* name;
    const char* host;
    std::uint32_t flags;
};

TEST_F(NetlinkMonitorLab, FlagsSeenFromInsideTheNamespace) {
    // Rows: the lab's topology (Netns.h): own address, on-link peer, gateway route, no route.
    const FlagsRow rows[] = {
        {"OwnAddress", "198.51.100.1", kReachable | kIsDirect | kIsLocalAddress},
        {"OnLinkPeer", "198.51.100.2", kReachable | kIsDirect},
        {"OnLinkPeerSecondLink", "198.51.100.130", kReachable | kIsDirect},
        {"BehindGateway", "203.0.113.2", kReachable},
        {"NoRoute", "192.0.2.1", 0},
        {"NoIpv6Route", "2001:db8::1", 0},
        {"UnknownName", "no-such-host.invalid", 0},
    };
    ASSERT_TRUE(lab_->runInA([&] {
        for (const auto& row : rows) {
            EXPECT_EQ(currentReachabilityFlags(row.host), row.flags) << row.name;
        }
    }));
}

TEST_F(NetlinkMonitorLab, FirstReportComesWithoutAnyChange) {
    auto reachable = startInA("203.0.113.2");
    auto unreachable = startInA("192.0.2.1");
    EXPECT_EQ(verdictsAfter(0, 1), Verdicts({true}));
    EXPECT_EQ(verdictsAfter(1, 1), Verdicts({false}));
    // The caller let go of both; each keeps itself alive.
    EXPECT_FALSE(reachable.expired());
    EXPECT_FALSE(unreachable.expired());
}

TEST_F(NetlinkMonitorLab, RouteRemovedThenRestored) {
    auto monitor = startInA("203.0.113.2");
    ASSERT_EQ(verdictsAfter(0, 1), Verdicts({true}));
    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    ASSERT_EQ(verdictsAfter(0, 2), Verdicts({true, false}));
    ASSERT_TRUE(lab_->inA({"route", "add", "203.0.113.0/24", "via", "198.51.100.2"}));
    EXPECT_EQ(verdictsAfter(0, 3), Verdicts({true, false, true}));
    // A second start installs nothing more: the next change still gives one report.
    auto running = monitor.lock();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->start());
    running.reset();
    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    EXPECT_EQ(verdictsAfter(0, 4), Verdicts({true, false, true, false}));
}

TEST_F(NetlinkMonitorLab, MoveToAnotherInterfaceReportsAgain) {
    startInA("203.0.113.2");
    ASSERT_EQ(verdictsAfter(0, 1), Verdicts({true}));
    // Like a move from Wi-Fi to cellular: still reachable, yet a change of the route.
    ASSERT_TRUE(lab_->inA({"route", "replace", "203.0.113.0/24", "via", "198.51.100.130"}));
    ASSERT_EQ(verdictsAfter(0, 2), Verdicts({true, true}));
    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    EXPECT_EQ(verdictsAfter(0, 3), Verdicts({true, true, false}));
}

TEST_F(NetlinkMonitorLab, UnrelatedEventsGiveNoReport) {
    startInA("203.0.113.2");
    ASSERT_EQ(verdictsAfter(0, 1), Verdicts({true}));
    // Address and route events that leave the host's route alone. Reports come in order, so a
    // report for any of these would stand before the one for the route's removal.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(lab_->inA(
            {"addr", "add", "198.51.100." + std::to_string(140 + i) + "/32", "dev", "va2"}));
    }
    ASSERT_TRUE(lab_->inA({"route", "add", "192.0.2.0/24", "via", "198.51.100.130"}));
    ASSERT_TRUE(lab_->inA({"route", "del", "192.0.2.0/24"}));
    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    EXPECT_EQ(verdictsAfter(0, 2), Verdicts({true, false}));
}

TEST_F(NetlinkMonitorLab, LinkDownDropsRoutesWithoutRouteEvents) {
    startInA("198.51.100.2");  // on the link
    startInA("203.0.113.2");   // behind a gateway on the link
    ASSERT_EQ(verdictsAfter(0, 1), Verdicts({true}));
    ASSERT_EQ(verdictsAfter(1, 1), Verdicts({true}));
    ASSERT_TRUE(lab_->inA({"link", "set", "va1", "down"}));
    ASSERT_EQ(verdictsAfter(0, 2), Verdicts({true, false}));
    ASSERT_EQ(verdictsAfter(1, 2), Verdicts({true, false}));
    // Link up brings back the on-link route; the kernel flushed the gateway route for good.
    ASSERT_TRUE(lab_->inA({"link", "set", "va1", "up"}));
    ASSERT_EQ(verdictsAfter(0, 3), Verdicts({true, false, true}));
    EXPECT_EQ(recorder_->verdicts(1), Verdicts({true, false}));
    ASSERT_TRUE(lab_->inA({"route", "add", "203.0.113.0/24", "via", "198.51.100.2"}));
    EXPECT_EQ(verdictsAfter(1, 3), Verdicts({true, false, true}));
}

TEST_F(NetlinkMonitorLab, NameFromHostsFile) {
    test::TempDir dir;
    dir.write("hosts", "127.0.0.1 localhost\n203.0.113.2 zel-service.test\n");
    startInA("zel-service.test", (dir / "hosts").string());
    ASSERT_EQ(verdictsAfter(0, 1), Verdicts({true}));
    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    EXPECT_EQ(verdictsAfter(0, 2), Verdicts({true, false}));
}

TEST(NetlinkMonitorStart, FailureLeavesNothingInstalled) {
    auto backend = makeNetlinkReachabilityBackend();
    auto recorder = std::make_shared<ReportRecorder>();
    auto monitor = backend->create("127.0.0.1");
    ASSERT_TRUE(monitor);
    monitor->setReachableCallback([recorder](ReachabilityMonitor&) { recorder->record(0, true); });
    monitor->setUnreachableCallback(
        [recorder](ReachabilityMonitor&) { recorder->record(0, false); });

    // No descriptor left for the netlink socket: the start must fail.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool started = monitor->start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(started);
    std::weak_ptr<ReachabilityMonitor> watched = monitor;
    monitor.reset();
    EXPECT_TRUE(watched.expired()) << "a failed start left a reference to the monitor";
    EXPECT_TRUE(recorder->reports().empty());
    // Nothing leaked either: the descriptor the socket would have had is free again.
    int again = ::dup(0);
    EXPECT_EQ(again, next);
    ::close(again);
}

// ---- Process exit while monitors run. The parent runs this same binary as a child that starts
// monitors and returns from main; the child must exit with 0 and without a sanitizer report.

struct ChildState {
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<std::string> lines;  // freed at exit: a late report writing here would be caught
};

ChildState& earlyState() {
    static ChildState state;
    return state;
}

// First touched inside a callback, like the log's own statics.
ChildState& lateState() {
    static ChildState state;
    return state;
}

void childReport(ChildState& state, const char* verdict) {
    logLine(verdict);
    {
        std::lock_guard lock(state.mutex);
        state.lines.emplace_back(verdict);
    }
    state.reported.notify_all();
}

constexpr int kChildMonitors = 16;

void startChildMonitors(bool lateStatics) {
    auto backend = makeNetlinkReachabilityBackend();
    for (int i = 0; i < kChildMonitors; ++i) {
        auto monitor = backend->create(i % 2 == 0 ? "127.0.0.1" : "::1");
        ASSERT_TRUE(monitor);
        monitor->setReachableCallback([lateStatics](ReachabilityMonitor&) {
            childReport(lateStatics ? lateState() : earlyState(), "child: reachable");
        });
        monitor->setUnreachableCallback([lateStatics](ReachabilityMonitor&) {
            childReport(lateStatics ? lateState() : earlyState(), "child: unreachable");
        });
        ASSERT_TRUE(monitor->start());
    }
}

// Reports still on their way while main returns.
TEST(NetlinkReachabilityExit, DISABLED_ChildReturnsAtOnce) {
    earlyState();
    startChildMonitors(false);
    std::printf("child: started\n");
}

// The first reports have run (and created the statics they use) before main returns. Main waits
// for every monitor's first report, not only the first one: a report wakes main from inside its
// callback, before the monitor has put its exit gate in front of the statics that callback made,
// and main returning in that window is a race of this test, not of a process that exits at
// some other moment.
TEST(NetlinkReachabilityExit, DISABLED_ChildReturnsAfterFirstReport) {
    startChildMonitors(true);
    ChildState& state = lateState();
    std::unique_lock lock(state.mutex);
    ASSERT_TRUE(state.reported.wait_for(lock, test::kReportWait, [&] {
        return state.lines.size() >= static_cast<std::size_t>(kChildMonitors);
    }));
    std::printf("child: started\n");
}

struct ChildRun {
    bool finished = false;
    int status = 0;
    std::string output;
};

// Runs this binary with one child test; the child's stdout and stderr together.
ChildRun runChild(const std::string& test) {
    ChildRun run;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return run;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::string filter = "--gtest_filter=NetlinkReachabilityExit." + test;
        ::execl("/proc/self/exe", "NetlinkReachabilityTest", "--gtest_also_run_disabled_tests",
                filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return run;
    }
    // The child's end of output is the event; the deadline only guards against a hang at exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd wait{pipeFds[0], POLLIN, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            run.finished = true;
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

class NetlinkReachabilityExitRun : public ::testing::TestWithParam<const char*> {};

TEST_P(NetlinkReachabilityExitRun, ProcessExitsCleanlyWhileMonitorsRun) {
    // Several runs: the reports race with the exit differently each time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ChildRun run = runChild(GetParam());
        ASSERT_TRUE(run.finished) << "the child hung at exit:\n" << run.output;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "status " << run.status << ":\n"
            << run.output;
        EXPECT_NE(run.output.find("child: started"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
        for (const char* alarm : {"Sanitizer", "runtime error", "terminate called"}) {
            EXPECT_EQ(run.output.find(alarm), std::string::npos) << run.output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Children, NetlinkReachabilityExitRun,
                         ::testing::Values("DISABLED_ChildReturnsAtOnce",
                                           "DISABLED_ChildReturnsAfterFirstReport"),
                         [](const auto& row) {
                             return std::string(row.param).substr(std::string("DISABLED_").size());
                         });

}  // namespace
}  // namespace zel
