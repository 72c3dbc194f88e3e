// The Qt run loop's timers: the grid of the platform clock (a FakeClock here, fired by
// fireDue), and the real QTimer path with the system clock.
#include <gtest/gtest.h>

#include <QTimer>

#include "platform/Clock.h"
#include "qt/QtRunLoop.h"
#include "tests/qt/QtTestApp.h"

namespace zel::test {
namespace {

TEST(QtRunLoopTest, RepeatingTimerKeepsItsGridAndFiresALateTickOnce) {
    FakeClock clock(100.0);
    qt::QtRunLoop loop(clock);
    std::vector<double> fires;
    auto timer = loop.scheduledTimer(1.0, true, [&](ui::Timer&) { fires.push_back(clock.now()); });
    loop.fireDue();
    EXPECT_TRUE(fires.empty()) << "the first fire is one interval after scheduling";
    clock.set(101.0);
    loop.fireDue();
    ASSERT_EQ(fires.size(), 1u);
    clock.set(104.5);  // the loop stood still for three ticks
    loop.fireDue();
    EXPECT_EQ(fires.size(), 2u) << "missed ticks are dropped, the late one fires once";
    clock.set(104.99);
    loop.fireDue();
    EXPECT_EQ(fires.size(), 2u);
    clock.set(105.0);  // still on the 100 + k grid
    loop.fireDue();
    EXPECT_EQ(fires.size(), 3u);

    timer->invalidate();
    clock.set(110.0);
    loop.fireDue();
    EXPECT_EQ(fires.size(), 3u);
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(QtRunLoopTest, OneShotTimerFiresOnceAndTimersFireInDueOrder) {
    FakeClock clock(0.0);
    qt::QtRunLoop loop(clock);
    std::string order;
    auto late = loop.scheduledTimer(2.0, false, [&](ui::Timer&) { order += "b"; });
    auto early = loop.scheduledTimer(1.0, false, [&](ui::Timer&) { order += "a"; });
    clock.set(5.0);
    loop.fireDue();
    loop.fireDue();
    EXPECT_EQ(order, "ab");
    EXPECT_FALSE(early->isValid());
    EXPECT_FALSE(late->isValid());
}

TEST(QtRunLoopTest, QtEventLoopFiresTimersOnTheSystemClock) {
    SystemClock clock;
    qt::QtRunLoop loop(clock);
    int fires = 0;
    auto timer = loop.scheduledTimer(0.01, true, [&](ui::Timer&) { ++fires; });
    EXPECT_TRUE(processEventsUntil([&] { return fires >= 3; }));
    timer->invalidate();
}

TEST(QtRunLoopTest, RunReturnsTheStatusGivenToStop) {
    SystemClock clock;
    qt::QtRunLoop loop(clock);
    QTimer::singleShot(0, [&loop] { loop.stop(7); });
    EXPECT_EQ(loop.run(), 7);
    // Stopped before it runs: returns at once.
    qt::QtRunLoop stopped(clock);
    stopped.stop(3);
    EXPECT_EQ(stopped.run(), 3);
}

}  // namespace
}  // namespace zel::test
