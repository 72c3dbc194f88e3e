// The command line's run loop: its timers and its stop paths. The loop runs on a FakeClock that
// the test moves, so nothing waits for time to pass.
#include "term/TerminalRunLoop.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

namespace zel::term {
namespace {

TEST(TerminalRunLoopTest, FiresDueTimersInOrderAndStopsFromAnAction) {
    FakeClock clock(100.0);
    TerminalRunLoop loop(clock);
    std::vector<int> fired;
    int turns = 0;
    loop.setAfterTurn([&] { ++turns; });
    auto a = loop.scheduledTimer(1.0, true, [&](ui::Timer&) { fired.push_back(1); });
    auto b = loop.scheduledTimer(1.0, false, [&](ui::Timer&) {
        fired.push_back(2);
        loop.stop(7);
    });
    clock.advance(1.0);  // both due: no wait
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(turns, 1);
    EXPECT_FALSE(b->isValid());
    EXPECT_TRUE(a->isValid());
}

TEST(TerminalRunLoopTest, AStopBeforeRunEndsTheNextRunAtOnce) {
    FakeClock clock(0.0);
    TerminalRunLoop loop(clock);
    auto timer = loop.scheduledTimer(3600.0, true, [](ui::Timer&) {});
    loop.stop(3);
    EXPECT_EQ(loop.run(), 3);
}

TEST(TerminalRunLoopTest, AStopFromAnotherThreadWakesTheWaitingLoop) {
    FakeClock clock(0.0);
    TerminalRunLoop loop(clock);
    auto timer = loop.scheduledTimer(3600.0, true, [](ui::Timer&) {});  // far away
    // Farther than poll's millisecond count can hold: the wait is capped, not overflowed.
    auto farther = loop.scheduledTimer(1e12, false, [](ui::Timer&) {});
    int fires = 0;
    std::thread stopper;
    auto once = loop.scheduledTimer(0.0, false, [&](ui::Timer&) {
        ++fires;
        // The loop is about to wait an hour; the stop wakes it.
        stopper = std::thread([&loop] { loop.stop(4); });
    });
    EXPECT_EQ(loop.run(), 4);
    stopper.join();
    EXPECT_EQ(fires, 1);
}

TEST(TerminalRunLoopTest, InterruptEndsTheLoopWithStatusZero) {
    FakeClock clock(0.0);
    TerminalRunLoop loop(clock);
    const TerminalRunLoop::StopOnInterrupt interrupt(loop);
    auto timer = loop.scheduledTimer(0.0, false, [](ui::Timer&) { std::raise(SIGINT); });
    auto idle = loop.scheduledTimer(3600.0, true, [](ui::Timer&) {});
    EXPECT_EQ(loop.run(), 0);
}

}  // namespace
}  // namespace zel::term
