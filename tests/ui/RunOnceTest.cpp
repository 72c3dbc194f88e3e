/*
 * Checks a guard that runs the first work it is given and skips later ones until it is reset. Each
 * test builds its own guard, so no state passes between them.
 */
#include "ui/RunOnce.h"

#include <gtest/gtest.h>

namespace zel::ui {
namespace {

TEST(RunOnceTest, RunsTheFirstWorkOnlyUntilReset) {
    RunOnce once;
    int first = 0;
    int second = 0;
    EXPECT_FALSE(once.hasRun());
    once.run([&] { ++first; });
    once.run([&] { ++second; });
    once.run([&] { ++first; });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(once.hasRun());

    once.resetForTests();
    EXPECT_FALSE(once.hasRun());
    once.run([&] { ++second; });
    EXPECT_EQ(second, 1);
}

TEST(RunOnceTest, AWorkThatThrowsCountsAsNotRun) {
    RunOnce once;
    // The guard may be marked as run only after the work returns: the exception reaches the
    // caller, and the next work still gets its turn.
    EXPECT_THROW(once.run([] { throw 1; }), int);
    EXPECT_FALSE(once.hasRun());
    int ran = 0;
    once.run([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace zel::ui
