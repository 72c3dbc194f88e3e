// The background worker: work off the calling thread, completions in order on the loop that
// runs the posted jobs, the busy signal around jobs that hold input, and requests whose owner is
// gone dropped.
#include "ui/Worker.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessFace.h"

namespace zel::ui {
namespace {

class WorkerTest : public ::testing::Test {
protected:
    // Runs posted completions until `done` holds; the worker's thread needs no sleeping for.
    template <typename Pred>
    void runUntil(Pred done) {
        while (!done()) {
            loop_.runPosted();
            std::this_thread::yield();
        }
    }

    FakeClock clock_{100.0};
    HeadlessRunLoop loop_{clock_};
    std::vector<bool> busy_;
    ThreadWorker worker_{[this](Worker::Job job) { loop_.post(std::move(job)); },
                         [this](bool busy) { busy_.push_back(busy); }};
};

TEST_F(WorkerTest, WorkRunsOffTheCallingThreadAndCompletionsComeInOrderOnTheLoop) {
    const std::thread::id main = std::this_thread::get_id();
    std::vector<std::string> events;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread::id workThread;
    worker_.run(
        [&, released] {
            workThread = std::this_thread::get_id();
            released.wait();  // a request that blocks until the test lets it go
        },
        [&] {
            EXPECT_EQ(std::this_thread::get_id(), main);
            events.push_back("first");
        },
        Hold::Input);
    worker_.run([] {}, [&] { events.push_back("second"); }, Hold::Nothing);
    EXPECT_EQ(worker_.pending(), 1);
    EXPECT_EQ(busy_, std::vector<bool>{true});
    // The main thread goes on while the work blocks: timers keep firing.
    int ticks = 0;
    auto timer = loop_.scheduledTimer(1.0, true, [&](Timer&) { ++ticks; });
    loop_.runFor(3.0);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(events.empty());

    release.set_value();
    runUntil([&] { return events.size() == 2; });
    EXPECT_NE(workThread, main);
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(worker_.pending(), 0);
    EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
    timer->invalidate();
}

TEST_F(WorkerTest, RequestDisablesItsSenderAndDropsTheCompletionOfAGoneOwner) {
    ScopedFace face(Face{nullptr, nullptr, &loop_, nullptr, &worker_});
    Button button;
    auto owner = std::make_shared<int>(0);
    std::vector<int> outcomes;
    runRequest<int>(
        &button, owner, [] { return 7; }, [&](int o) { outcomes.push_back(o); });
    EXPECT_FALSE(button.isEnabled()) << "the tapped control waits for its request";
    runUntil([&] { return !outcomes.empty(); });
    EXPECT_EQ(outcomes, std::vector<int>{7});
    EXPECT_TRUE(button.isEnabled());

    runRequest<int>(
        &button, owner, [] { return 8; }, [&](int o) { outcomes.push_back(o); });
    owner.reset();  // the screen went away while its request ran
    runUntil([&] { return worker_.pending() == 0; });
    EXPECT_EQ(outcomes, std::vector<int>{7});
}

TEST(InlineWorkerTest, RunsWorkThenCompletionAtOnce) {
    InlineWorker worker;
    std::string order;
    worker.run([&] { order += "w"; }, [&] { order += "d"; }, Hold::Input);
    EXPECT_EQ(order, "wd");
}

}  // namespace
}  // namespace zel::ui
