// The verbs' bounded wait for the network state flag.
#include "term/NetworkWait.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/ProcessValues.h"

namespace zel::term {
namespace {

TEST(NetworkWaitTest, ReturnsAtOnceWhenTheFlagIsSet) {
    process::resetForTests();
    process::networkState().store(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForNetworkState(std::chrono::milliseconds(60000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    process::resetForTests();
}

TEST(NetworkWaitTest, SeesAReportFromAnotherThread) {
    process::resetForTests();
    std::thread monitor([] { process::reportNetworkState(true); });
    EXPECT_TRUE(waitForNetworkState(std::chrono::milliseconds(60000)));
    monitor.join();
    process::resetForTests();
}

TEST(NetworkWaitTest, AnUnreachableReportEndsTheWaitAtOnce) {
    // The first report decides, whatever it says: a host that is down does not cost the limit.
    process::resetForTests();
    const auto start = std::chrono::steady_clock::now();
    std::thread monitor([] { process::reportNetworkState(false); });
    EXPECT_FALSE(waitForNetworkState(std::chrono::milliseconds(60000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    monitor.join();
    // A later wait returns at once too: a report has come.
    EXPECT_FALSE(waitForNetworkState(std::chrono::milliseconds(60000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    process::resetForTests();
}

TEST(NetworkWaitTest, GivesUpWithFalseWhenNoReportCame) {
    process::resetForTests();
    EXPECT_FALSE(waitForNetworkState(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace zel::term
