// MavTools::IsExistenceNetwork with the real Linux monitor inside network namespaces made for
// the test: the flag and the log lines follow the routes of the service host.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/ProcessValues.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "service/MavTools.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/netns/Netns.h"

namespace zel {
namespace {

using test::ReportRecorder;

// Passes everything to the real monitor and tells the recorder after each of the system's
// callbacks has run (log line written, flag stored): a report is an event the test can wait for.
class NotifyingMonitor final : public ReachabilityMonitor {
public:
    NotifyingMonitor(std::shared_ptr<ReachabilityMonitor> real,
                     std::shared_ptr<ReportRecorder> recorder, int id)
        : real_(std::move(real)), recorder_(std::move(recorder)), id_(id) {}

    void setReachableCallback(Callback callback) override {
        real_->setReachableCallback(wrap(std::move(callback), true));
    }
    void setUnreachableCallback(Callback callback) override {
        real_->setUnreachableCallback(wrap(std::move(callback), false));
    }
    bool start() override {
        // The caller sets allowCellular on this wrapper, the object create() handed out. The real
        // monitor sees the value only through this copy, so it has to be made before start().
        real_->allowCellular = allowCellular;
        return real_->start();
    }

private:
    // The returned function owns its own copies of the recorder and the id and does not capture
    // this, so a report that comes after the wrapper is gone still has all it needs. The callback
    // runs before record(): the other way round, a waiting test could wake and read the flag
    // before it was stored.
    Callback wrap(Callback callback, bool reachable) {
        return [callback = std::move(callback), recorder = recorder_, id = id_,
                reachable](ReachabilityMonitor& monitor) {
            callback(monitor);
            recorder->record(id, reachable);
        };
    }

    std::shared_ptr<ReachabilityMonitor> real_;
    std::shared_ptr<ReportRecorder> recorder_;
    int id_;
};

class NotifyingBackend final : public ReachabilityBackend {
public:
    explicit NotifyingBackend(std::shared_ptr<ReportRecorder> recorder)
        : recorder_(std::move(recorder)) {}

    // Ids follow the order of creation from 0, so verdicts(0) belongs to the first monitor. A
    // refused host takes no id and counts only in refused.
    std::shared_ptr<ReachabilityMonitor> create(const std::string& host) override {
        auto real = real_->create(host);
        if (!real) {
            ++refused;
            return nullptr;
        }
        return std::make_shared<NotifyingMonitor>(std::move(real), recorder_, created++);
    }

    // TearDown reads this to know how many monitors must reach their last report.
    int created = 0;
    int refused = 0;

private:
    std::unique_ptr<ReachabilityBackend> real_ = makeNetlinkReachabilityBackend();
    std::shared_ptr<ReportRecorder> recorder_;
};

class NetworkNetns : public ::testing::Test {
protected:
    // When the lab cannot be made, the skip leaves before the platform is installed. GoogleTest
    // still calls TearDown then, which is why that checks lab_.
    void SetUp() override {
        std::string why;
        lab_ = test::NetnsLab::create(why);
        if (!lab_) {
            GTEST_SKIP() << why;
        }
        settings_.serviceHost = "203.0.113.2:8080";
        Platform p;
        // The platform holds a pointer to settings_, so a test can still change serviceHost up to
        // the call of startMonitoring().
        p.settings = &settings_;
        p.reachability = &backend_;
        scoped_ = std::make_unique<ScopedPlatform>(p);
        process::resetForTests();
    }

    // The wait has to come before the platform is taken away and the process values are reset. A
    // report arriving later would write its verdict into the state of the next test. With no
    // monitor created there is nothing to wait for.
    void TearDown() override {
        if (lab_) {
            // The monitors run on; without B they all end on "unreachable" and then stay quiet.
            lab_->removeB();
            EXPECT_TRUE(recorder_->waitAllUnreachable(backend_.created));
            lab_.reset();
        }
        scoped_.reset();
        process::resetForTests();
    }

    // IsExistenceNetwork as a screen would call it, from a thread inside namespace A.
    void startMonitoring(const std::string& hostsFile = {}) {
        ASSERT_TRUE(lab_->runInA([] { MavTools::IsExistenceNetwork(); }, hostsFile));
    }

    // The count is the total since the test began, over all monitors, not the number of new
    // reports: one monitor and three changes of state are awaited as 1, 2 and 3.
    bool waitForReports(std::size_t count) { return recorder_->waitForCount(count); }

    test::LogCapture log_;
    std::unique_ptr<test::NetnsLab> lab_;
    // Must stay above backend_, whose initialiser copies this pointer: members are built in the
    // order of their declaration.
    std::shared_ptr<ReportRecorder> recorder_ = std::make_shared<ReportRecorder>();
    NotifyingBackend backend_{recorder_};
    Settings settings_;
    std::unique_ptr<ScopedPlatform> scoped_;
};

TEST_F(NetworkNetns, FirstReportThenLossAndReturn) {
    startMonitoring();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_TRUE(MavTools::NetState());
    // The whole log is compared, here and after each step, so a surplus line fails the test as
    // much as a missing one.
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"REACHABLE!"});

    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    ASSERT_TRUE(waitForReports(2));
    EXPECT_FALSE(MavTools::NetState());
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"REACHABLE!", "UNREACHABLE!"}));

    ASSERT_TRUE(lab_->inA({"route", "add", "203.0.113.0/24", "via", "198.51.100.2"}));
    ASSERT_TRUE(waitForReports(3));
    EXPECT_TRUE(MavTools::NetState());
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"REACHABLE!", "UNREACHABLE!", "REACHABLE!"}));
}

// The route goes before monitoring starts, so the very first report is the bad one. The flag would
// be false without any report too; the log line shows that the verdict was delivered.
TEST_F(NetworkNetns, FirstReportOfAnUnreachableHost) {
    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    startMonitoring();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_FALSE(MavTools::NetState());
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"UNREACHABLE!"});
}

TEST_F(NetworkNetns, RouteMoveLogsReachableAgain) {
    startMonitoring();
    ASSERT_TRUE(waitForReports(1));
    // One replace moves the route to another gateway in a single step. A del followed by an add
    // would put a loss between the two reports, and the second line would then be "UNREACHABLE!".
    ASSERT_TRUE(lab_->inA({"route", "replace", "203.0.113.0/24", "via", "198.51.100.130"}));
    ASSERT_TRUE(waitForReports(2));
    EXPECT_TRUE(MavTools::NetState());
    EXPECT_EQ(log_.count("REACHABLE!"), 2u);
}

// Each call adds a monitor of its own and leaves the earlier one running. Three verdicts from two
// monitors make the awaited totals 2, 4 and 6. Lines are counted by kind, as the order between the
// two monitors is not fixed.
TEST_F(NetworkNetns, TwoMonitorsLogTwoLinesPerChange) {
    startMonitoring();
    startMonitoring();
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(log_.count("REACHABLE!"), 2u);
    EXPECT_TRUE(MavTools::NetState());

    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    ASSERT_TRUE(waitForReports(4));
    EXPECT_EQ(log_.count("UNREACHABLE!"), 2u);
    EXPECT_FALSE(MavTools::NetState());

    ASSERT_TRUE(lab_->inA({"route", "add", "203.0.113.0/24", "via", "198.51.100.2"}));
    ASSERT_TRUE(waitForReports(6));
    EXPECT_EQ(log_.count("REACHABLE!"), 4u);
    EXPECT_EQ(log_.lines().size(), 6u);
    EXPECT_TRUE(MavTools::NetState());
    // Six lines in all could also be four from one monitor and two from the other; the verdicts by
    // id rule that out.
    EXPECT_EQ(recorder_->verdicts(0), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(recorder_->verdicts(1), (std::vector<bool>{true, false, true}));
}

// There is no wait here, as no monitor exists that could report. The backend's null result must
// neither log a line nor touch the flag.
TEST_F(NetworkNetns, RefusedHostLeavesTheFlagFalse) {
    settings_.serviceHost = std::string(64, 'x') + ".example:8080";  // a label over 63 bytes
    startMonitoring();                                               // returns normally
    EXPECT_EQ(backend_.refused, 1);
    EXPECT_EQ(backend_.created, 0);
    EXPECT_FALSE(MavTools::NetState());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(NetworkNetns, NameFromHostsFile) {
    test::TempDir dir;
    dir.write("hosts", "127.0.0.1 localhost\n203.0.113.2 zel-service.test\n");
    settings_.serviceHost = "zel-service.test:8080";
    startMonitoring((dir / "hosts").string());
    ASSERT_TRUE(waitForReports(1));
    EXPECT_TRUE(MavTools::NetState());
    ASSERT_TRUE(lab_->inA({"route", "del", "203.0.113.0/24"}));
    ASSERT_TRUE(waitForReports(2));
    EXPECT_FALSE(MavTools::NetState());
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"REACHABLE!", "UNREACHABLE!"}));
}

// The network is up and the monitor already knows it, yet until its report has set the flag,
// NetState says false. The log sink holds the first report between its line and its store.
TEST_F(NetworkNetns, NetStateIsFalseUntilTheFirstReportEvenWithTheNetworkUp) {
    // Both flags are guarded by the mutex: the sink sets lineSeen, the test sets released.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool lineSeen = false;
        bool released = false;
    };
    // Shared with the sink, so the gate stays alive for it even when a failed ASSERT leaves the
    // test early.
    auto gate = std::make_shared<Gate>();
    setLogSink([gate](std::string_view line) {
        std::unique_lock lock(gate->mutex);
        // Only the first "REACHABLE!" is held; other lines pass at once.
        if (line != "REACHABLE!" || gate->lineSeen) {
            return;
        }
        gate->lineSeen = true;
        gate->changed.notify_all();
        // Waiting gives up the mutex, which lets the test in. The time limit keeps a failed test
        // from blocking the monitor for ever.
        gate->changed.wait_for(lock, test::kReportWait, [&] { return gate->released; });
    });

    EXPECT_FALSE(MavTools::NetState());
    startMonitoring();
    {
        // While the test holds this lock the sink cannot return from its wait, not even on its
        // time-out, so the flag cannot be stored between the wait and the check below.
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(
            gate->changed.wait_for(lock, test::kReportWait, [&] { return gate->lineSeen; }));
        // The verdict is known and logged; the flag is not yet set.
        EXPECT_FALSE(MavTools::NetState());
        gate->released = true;
    }
    gate->changed.notify_all();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_TRUE(MavTools::NetState());
    setLogSink({});
}

}  // namespace
}  // namespace zel
