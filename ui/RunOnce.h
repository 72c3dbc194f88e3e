#pragma once
// A process-wide run-once guard (the stand-in for dispatch_once): the first call runs the
// work, every later call returns at once. resetForTests() makes it fresh again, as in a new
// process; nothing else resets it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace zel::ui {

class RunOnce {
public:
    RunOnce() : flag_(std::make_unique<std::once_flag>()) {}

    // Runs `work` the first time only. A work that throws counts as not run (as call_once).
    void run(const std::function<void()>& work) {
        std::call_once(*flag_, [&] {
            work();
            ran_ = true;
        });
    }
    bool hasRun() const { return ran_; }
    // Tests only, never while run() is in progress.
    void resetForTests() {
        flag_ = std::make_unique<std::once_flag>();
        ran_ = false;
    }

private:
    std::unique_ptr<std::once_flag> flag_;
    std::atomic<bool> ran_{false};
};

}  // namespace zel::ui
