// MavTools::IsExistenceNetwork and MavTools::NetState over a fake reachability backend: what is
// created, set and started, and what every report does to the log and the flag.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ProcessValues.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "service/MavTools.h"
#include "tests/support/LogCapture.h"

namespace zel {
namespace {

// Stands for a platform monitor that keeps itself alive once started. It records the order of the
// calls made on it, and a test plays the platform by calling report().
class FakeMonitor final : public ReachabilityMonitor,
                          public std::enable_shared_from_this<FakeMonitor> {
public:
    explicit FakeMonitor(bool startSucceeds) : startSucceeds_(startSucceeds) {}

    void setReachableCallback(Callback callback) override {
        calls.emplace_back("setReachableCallback");
        reachable_ = std::move(callback);
    }
    void setUnreachableCallback(Callback callback) override {
        calls.emplace_back("setUnreachableCallback");
        unreachable_ = std::move(callback);
    }
    bool start() override {
        calls.emplace_back("start");
        if (startSucceeds_) {
            // This reference to itself forms a cycle that keeps the monitor alive after the caller
            // drops its pointer; endOfProcess() breaks it. After a failed start there is no such
            // reference, so the caller's pointer is the last one. shared_from_this() needs a
            // shared_ptr owner, which create() provides.
            self_ = shared_from_this();
        }
        return startSucceeds_;
    }

    // One report, as the platform would give it on the monitor's own queue.
    void report(bool reachable) {
        // Reports of one monitor run one at a time, as on a serial queue. The mutex belongs to the
        // monitor, so two monitors can still report at the same moment.
        std::lock_guard serial(queue_);
        const Callback& callback = reachable ? reachable_ : unreachable_;
        // The assertion returns from report() on failure, so an empty callback is never called.
        ASSERT_TRUE(callback) << "report before the callbacks were set";
        callback(*this);
    }

    // Stands for the end of the process, which ends every monitor.
    void endOfProcess() { self_.reset(); }

    std::vector<std::string> calls;

private:
    bool startSucceeds_;
    std::mutex queue_;
    Callback reachable_;
    Callback unreachable_;
    std::shared_ptr<FakeMonitor> self_;
};

class FakeBackend final : public ReachabilityBackend {
public:
    FakeBackend() = default;
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;
    // Started monitors own themselves, so without this they would leak at the end of each test.
    // Those already destroyed give a null lock and are skipped.
    ~FakeBackend() override {
        for (auto& weak : monitors) {
            if (auto monitor = weak.lock()) {
                monitor->endOfProcess();
            }
        }
    }

    std::shared_ptr<ReachabilityMonitor> create(const std::string& host) override {
        // Recorded before the refusal, so a test can see that a refused host was asked for.
        hosts.push_back(host);
        if (refuse) {
            return nullptr;
        }
        auto monitor = std::make_shared<FakeMonitor>(startSucceeds);
        monitors.push_back(monitor);
        return monitor;
    }

    // The monitor of the n-th successful create; it must still be alive.
    std::shared_ptr<FakeMonitor> monitor(std::size_t n) const {
        // The result is null when the monitor is gone, and the expectation does not stop the test,
        // so callers assert on the pointer before using it.
        auto alive = monitors.at(n).lock();
        EXPECT_TRUE(alive) << "monitor " << n << " is gone";
        return alive;
    }

    bool refuse = false;
    bool startSucceeds = true;
    std::vector<std::string> hosts;
    // Weak, so that the fake does not keep a monitor alive: use_count() and expired() then show
    // what the code under test and the monitor itself hold.
    std::vector<std::weak_ptr<FakeMonitor>> monitors;
};

class NetworkMonitor : public ::testing::Test {
protected:
    NetworkMonitor() {
        settings_.serviceHost = "zel-service.example:8080";
        Platform p;
        p.settings = &settings_;
        p.reachability = &backend_;
        // Built in the constructor body because the Platform must first be filled with pointers to
        // the members. Being declared after them, it is destroyed before the settings and the
        // backend it points at.
        scoped_ = std::make_unique<ScopedPlatform>(p);
        process::resetForTests();
    }
    // The flag is process-wide, so it is reset on both sides of a test: one test's reports must
    // not reach the next.
    ~NetworkMonitor() override { process::resetForTests(); }

    Settings settings_;
    FakeBackend backend_;
    std::unique_ptr<ScopedPlatform> scoped_;
    test::LogCapture log_;
};

TEST_F(NetworkMonitor, CreatesForTheServiceHostSetsBothCallbacksStartsAndLetsGo) {
    MavTools::IsExistenceNetwork();
    // The service host is set with port 8080, and the monitor is asked for the name without it.
    ASSERT_EQ(backend_.hosts, std::vector<std::string>{"zel-service.example"});
    ASSERT_EQ(backend_.monitors.size(), 1u);
    auto monitor = backend_.monitor(0);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->calls, (std::vector<std::string>{"setReachableCallback",
                                                        "setUnreachableCallback", "start"}));
    // The local pointer would count as an owner, so it is dropped before the count is taken.
    monitor.reset();
    // Only the monitor's reference to itself keeps it: the caller let go.
    EXPECT_EQ(backend_.monitors[0].use_count(), 1);
}

TEST_F(NetworkMonitor, NetStateIsFalseBeforeAnyReport) {
    EXPECT_FALSE(MavTools::NetState());
    MavTools::IsExistenceNetwork();
    MavTools::IsExistenceNetwork();
    // Started monitors that have not reported yet leave the flag alone.
    EXPECT_FALSE(MavTools::NetState());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(NetworkMonitor, ReportsLogThenSetTheFlag) {
    MavTools::IsExistenceNetwork();
    auto monitor = backend_.monitor(0);
    ASSERT_TRUE(monitor);

    // Rows: reachable, then a route move (reachable again), loss, and return.
    const std::pair<bool, const char*> steps[] = {
        {true, "REACHABLE!"},
        {true, "REACHABLE!"},
        {false, "UNREACHABLE!"},
        {true, "REACHABLE!"},
    };
    std::vector<std::string> expected;
    for (const auto& [reachable, line] : steps) {
        monitor->report(reachable);
        expected.emplace_back(line);
        // The repeated reachable report logs its line again and leaves the flag true: lines follow
        // reports, not changes.
        EXPECT_EQ(MavTools::NetState(), reachable) << "after " << expected.size() << " reports";
        EXPECT_EQ(log_.lines(), expected);
    }
}

TEST_F(NetworkMonitor, LogLineComesBeforeTheFlagChanges) {
    MavTools::IsExistenceNetwork();
    auto monitor = backend_.monitor(0);
    ASSERT_TRUE(monitor);
    // The flag as each line is written: the store follows the line.
    std::vector<std::pair<std::string, bool>> seen;
    // The sink reads the flag while the line is being written, so each pair holds the value from
    // before the report: false with REACHABLE!, true with UNREACHABLE!.
    setLogSink([&](std::string_view line) { seen.emplace_back(line, MavTools::NetState()); });
    monitor->report(true);
    monitor->report(false);
    // The sink refers to a local vector, so it is removed before that vector goes out of scope.
    setLogSink({});
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"REACHABLE!", false},
                                                               {"UNREACHABLE!", true}}));
    EXPECT_FALSE(MavTools::NetState());
}

TEST_F(NetworkMonitor, RefusedHostDoesNothing) {
    backend_.refuse = true;
    MavTools::IsExistenceNetwork();
    EXPECT_EQ(backend_.hosts.size(), 1u);
    EXPECT_FALSE(MavTools::NetState());
    EXPECT_TRUE(log_.lines().empty());
    // A flag set by an earlier monitor keeps its value.
    process::networkState().store(true);
    MavTools::IsExistenceNetwork();
    EXPECT_TRUE(MavTools::NetState());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(NetworkMonitor, FailedStartDestroysTheMonitorQuietly) {
    backend_.startSucceeds = false;
    MavTools::IsExistenceNetwork();
    ASSERT_EQ(backend_.monitors.size(), 1u);
    // The failed start left no self-reference, so the monitor ended when IsExistenceNetwork let go
    // of its pointer.
    EXPECT_TRUE(backend_.monitors[0].expired());
    EXPECT_FALSE(MavTools::NetState());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(NetworkMonitor, NoBackendInstalledReturnsNormally) {
    Platform bare;
    bare.settings = &settings_;
    // Covers the fixture's platform for this scope with one that has settings and no reachability
    // backend; the empty host list shows the fixture's backend was not used.
    ScopedPlatform scoped(bare);
    MavTools::IsExistenceNetwork();
    EXPECT_FALSE(MavTools::NetState());
    EXPECT_TRUE(backend_.hosts.empty());
}

TEST_F(NetworkMonitor, TwoMonitorsLogTwoLinesPerChangeAndTheLastReportWins) {
    MavTools::IsExistenceNetwork();
    MavTools::IsExistenceNetwork();
    ASSERT_EQ(backend_.monitors.size(), 2u);
    auto first = backend_.monitor(0);
    auto second = backend_.monitor(1);
    ASSERT_TRUE(first && second);
    ASSERT_NE(first, second);

    // One change: each monitor reports on its own thread.
    auto change = [&](bool reachable) {
        std::thread a([&] { first->report(reachable); });
        std::thread b([&] { second->report(reachable); });
        // Both threads are joined before change() returns, so the checks that follow see both
        // reports finished.
        a.join();
        b.join();
    };
    change(true);
    EXPECT_EQ(log_.count("REACHABLE!"), 2u);
    EXPECT_TRUE(MavTools::NetState());
    change(false);
    EXPECT_EQ(log_.count("UNREACHABLE!"), 2u);
    EXPECT_FALSE(MavTools::NetState());

    // Reports of different monitors disagree: the later one decides.
    first->report(true);
    EXPECT_TRUE(MavTools::NetState());
    second->report(false);
    EXPECT_FALSE(MavTools::NetState());
    first->report(true);
    EXPECT_TRUE(MavTools::NetState());
    // Two lines for each of the two changes and one for each of the three single reports: 2 + 2 +
    // 3 = 7.
    EXPECT_EQ(log_.lines().size(), 7u);
}

TEST_F(NetworkMonitor, ThreeMonitorsReportingAtOnceWhileTheMainThreadReads) {
    for (int i = 0; i < 3; ++i) {
        MavTools::IsExistenceNetwork();
    }
    ASSERT_EQ(backend_.monitors.size(), 3u);
    constexpr int kReports = 300;
    std::atomic<bool> done{false};
    std::vector<std::thread> queues;
    for (std::size_t m = 0; m < 3; ++m) {
        auto monitor = backend_.monitor(m);
        ASSERT_TRUE(monitor);
        // The pointer is captured by value, as the loop variable is gone before the thread ends.
        queues.emplace_back([monitor] {
            for (int i = 0; i < kReports; ++i) {
                // Even rounds report reachable, so each monitor makes 150 of each kind, and round
                // 299, the last, is unreachable.
                monitor->report(i % 2 == 0);
            }
        });
    }
    // Reads the flag without pause while the three queues write it, so that a data race has a
    // chance to show under a thread checker.
    std::thread reader([&] {
        while (!done.load()) {
            (void)MavTools::NetState();
        }
    });
    for (auto& q : queues) {
        q.join();
    }
    // Set after the queues are joined, so the reader runs alongside all the reports, and before
    // its own join, which would otherwise never return.
    done.store(true);
    reader.join();
    EXPECT_EQ(log_.lines().size(), 3u * kReports);
    // 900 reports, half of them reachable, make 450. The count must match whole lines, since
    // UNREACHABLE! contains the same text.
    EXPECT_EQ(log_.count("REACHABLE!"), 3u * kReports / 2);
    // Every queue ended with an unreachable report.
    EXPECT_FALSE(MavTools::NetState());
}

}  // namespace
}  // namespace zel
