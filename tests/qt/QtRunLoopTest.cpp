// The Qt run loop's timers: the grid of the monotonic clock (a FakeClock here, fired by
// fireDue), and the real QTimer path with the system clock.
#include <gtest/gtest.h>

#include <QTimer>

#include "platform/Clock.h"
#include "qt/QtRunLoop.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/FakeClock.h"

namespace zel::test {
namespace {

// The callback records the clock's time, so the size of the vector counts the fires.
TEST(QtRunLoopTest, RepeatingTimerKeepsItsGridAndFiresALateTickOnce) {
    FakeClock clock(100.0);
    qt::QtRunLoop loop(clock);
    std::vector<double> fires;
    auto timer = loop.scheduledTimer(1.0, true, [&](ui::Timer&) { fires.push_back(clock.now()); });
    loop.fireDue();
    EXPECT_TRUE(fires.empty()) << "the first fire is one interval after scheduling";
    clock.advance(1.0);
    loop.fireDue();
    ASSERT_EQ(fires.size(), 1u);
    // The clock goes from 101 to 104.5, past the ticks at 102, 103 and 104, yet one fire follows.
    // The next tick stays at 105, not 105.5, so 104.99 adds nothing and 105 does.
    clock.advance(3.5);  // the loop stood still for three ticks
    loop.fireDue();
    EXPECT_EQ(fires.size(), 2u) << "missed ticks are dropped, the late one fires once";
    clock.advance(0.49);
    loop.fireDue();
    EXPECT_EQ(fires.size(), 2u);
    clock.advance(0.01);  // still on the scheduling time + k grid
    loop.fireDue();
    EXPECT_EQ(fires.size(), 3u);

    // Invalidating also takes the timer out of the loop, which is why the count drops to zero.
    timer->invalidate();
    clock.advance(5.0);
    loop.fireDue();
    EXPECT_EQ(fires.size(), 3u);
    EXPECT_EQ(loop.timerCount(), 0u);
}

// A due time kept in wall time would fail here: after the step of -600 from 1000 the tick due at
// 1001 would be 601 seconds away.
TEST(QtRunLoopTest, WallClockStepsNeitherStopNorBunchTheTicks) {
    FakeClock clock(1000.0);
    qt::QtRunLoop loop(clock);
    int fires = 0;
    auto timer = loop.scheduledTimer(1.0, true, [&](ui::Timer&) { ++fires; });
    for (const double step : {-600.0, +3600.0}) {
        clock.set(clock.now() + step);
        const int before = fires;
        for (int second = 0; second < 5; ++second) {
            clock.advance(1.0);
            loop.fireDue();
            EXPECT_EQ(fires, before + second + 1) << "after a wall-clock step of " << step;
        }
    }
    timer->invalidate();
}

TEST(QtRunLoopTest, OneShotTimerFiresOnceAndTimersFireInDueOrder) {
    FakeClock clock(0.0);
    qt::QtRunLoop loop(clock);
    std::string order;
    // The later timer is scheduled first, so "ab" can come only from sorting by due time. The
    // second fireDue shows that neither fires again.
    auto late = loop.scheduledTimer(2.0, false, [&](ui::Timer&) { order += "b"; });
    auto early = loop.scheduledTimer(1.0, false, [&](ui::Timer&) { order += "a"; });
    clock.advance(5.0);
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
    // Real time passes here, so the test asks for at least three fires and no exact number.
    EXPECT_TRUE(processEventsUntil([&] { return fires >= 3; }));
    timer->invalidate();
}

TEST(QtRunLoopTest, RunReturnsTheStatusGivenToStop) {
    SystemClock clock;
    qt::QtRunLoop loop(clock);
    // A zero timer fires only once events are processed, so this stop arrives while run() is under
    // way.
    QTimer::singleShot(0, [&loop] { loop.stop(7); });
    EXPECT_EQ(loop.run(), 7);
    // Stopped before it runs: returns at once.
    qt::QtRunLoop stopped(clock);
    stopped.stop(3);
    EXPECT_EQ(stopped.run(), 3);
}

}  // namespace
}  // namespace zel::test
