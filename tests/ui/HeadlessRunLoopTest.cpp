#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessFace.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel::ui {
namespace {

TEST(HeadlessRunLoopTest, RepeatingTimerFiresOnItsGridAtTheClockOfEachFire) {
    FakeClock clock(1000.25);
    HeadlessRunLoop loop(clock);
    std::vector<double> fires;
    auto timer = loop.scheduledTimer(1.0, true, [&](Timer&) { fires.push_back(clock.now()); });
    loop.runFor(3.5);
    EXPECT_EQ(fires, (std::vector<double>{1001.25, 1002.25, 1003.25}));
    EXPECT_DOUBLE_EQ(clock.now(), 1003.75);
    loop.runFor(0.5);  // the next is due exactly at the end of the span
    EXPECT_EQ(fires.size(), 4u);
    EXPECT_EQ(loop.timerCount(), 1u);
}

TEST(HeadlessRunLoopTest, TimersFireInDueOrderThenSchedulingOrder) {
    FakeClock clock(0.0);
    HeadlessRunLoop loop(clock);
    std::vector<char> order;
    auto a = loop.scheduledTimer(2.0, false, [&](Timer&) { order.push_back('a'); });
    auto b = loop.scheduledTimer(1.0, true, [&](Timer&) { order.push_back('b'); });
    auto c = loop.scheduledTimer(2.0, false, [&](Timer&) { order.push_back('c'); });
    loop.runFor(2.0);
    // b at 1; at 2 the timers in scheduling order: a, b, c.
    EXPECT_EQ(order, (std::vector<char>{'b', 'a', 'b', 'c'}));
    EXPECT_FALSE(a->isValid());
    EXPECT_TRUE(b->isValid());
    EXPECT_EQ(loop.timerCount(), 1u);
}

TEST(HeadlessRunLoopTest, FiresMissedWhileBlockedComeOnceLateAndTheGridStays) {
    FakeClock clock(0.0);
    HeadlessRunLoop loop(clock);
    std::vector<double> fires;
    auto timer = loop.scheduledTimer(1.0, true, [&](Timer&) {
        fires.push_back(clock.now());
        if (fires.size() == 1) {
            clock.advance(3.5);  // a blocking call inside the action: the loop stands still
        }
    });
    loop.runFor(6.0);
    // Fired at 1 and blocked until 4.5: the missed 2, 3 and 4 come as one late fire at 4.5,
    // then the grid goes on at 5 and 6.
    EXPECT_EQ(fires, (std::vector<double>{1.0, 4.5, 5.0, 6.0}));
}

TEST(HeadlessRunLoopTest, InvalidatedTimerNeverFiresAndLeavesTheLoop) {
    FakeClock clock(0.0);
    HeadlessRunLoop loop(clock);
    int fires = 0;
    auto timer = loop.scheduledTimer(1.0, true, [&](Timer& t) {
        if (++fires == 2) {
            t.invalidate();
        }
    });
    loop.runFor(10.0);
    EXPECT_EQ(fires, 2);
    EXPECT_EQ(loop.timerCount(), 0u);
    EXPECT_FALSE(loop.nextFireDate().has_value());
}

TEST(HeadlessRunLoopTest, ATimerScheduledInsideAnActionRunsFromThen) {
    FakeClock clock(0.0);
    HeadlessRunLoop loop(clock);
    std::vector<double> inner;
    std::shared_ptr<Timer> second;
    auto first = loop.scheduledTimer(1.0, false, [&](Timer&) {
        second = loop.scheduledTimer(0.5, true, [&](Timer&) { inner.push_back(clock.now()); });
    });
    loop.runFor(2.0);
    EXPECT_EQ(inner, (std::vector<double>{1.5, 2.0}));
}

TEST(HeadlessRunLoopTest, RunReturnsTheStopStatusWithoutWaiting) {
    FakeClock clock(5.0);
    HeadlessRunLoop loop(clock);
    EXPECT_EQ(loop.run(), 0);
    loop.stop(3);
    EXPECT_EQ(loop.run(), 3);
    EXPECT_DOUBLE_EQ(clock.now(), 5.0);
}

}  // namespace
}  // namespace zel::ui
