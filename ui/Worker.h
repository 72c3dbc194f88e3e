#pragma once
// Where the blocking part of an action runs (a service request, a credential store call), so
// that a window keeps painting and its timers keep firing while it runs. A face with a window
// runs the work on one background thread, one job after the other, and hands the completion
// back to the main thread; the command line and most tests run both at once, in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/FailureCause.h"
#include "ui/View.h"

namespace zel::ui {

// Whether a job is the user's: while one runs, the face shows the window busy and its input
// waits. Reads the screens start on their own (a calibration at load, a binding re-read) hold
// nothing.
enum class Hold { Input, Nothing };

class Worker {
public:
    using Job = std::function<void()>;
    virtual ~Worker() = default;
    // Runs `work`, then `done` on the main thread. Jobs run one at a time in the order given,
    // and their completions come in the same order.
    virtual void run(Job work, Job done, Hold hold) = 0;
};

// Both parts at once, on the calling thread.
class InlineWorker final : public Worker {
public:
    void run(Job work, Job done, Hold /*hold*/) override {
        work();
        done();
    }
};

// One background thread. `post` hands a completion to the main thread's loop (from the
// background thread); `busyChanged` is told on the main thread when the first job that holds
// input starts and when the last one is complete, so that a face can show the window busy and
// hold its input.
class ThreadWorker final : public Worker {
public:
    using Post = std::function<void(Job)>;
    explicit ThreadWorker(Post post, std::function<void(bool busy)> busyChanged = {});
    // Finishes the job running now and drops the queued ones; their completions never run.
    ~ThreadWorker() override;
    ThreadWorker(const ThreadWorker&) = delete;
    ThreadWorker& operator=(const ThreadWorker&) = delete;

    void run(Job work, Job done, Hold hold) override;
    // Jobs given that hold input and are not complete yet (main thread).
    int pending() const { return pending_; }

private:
    struct Entry {
        Job work;
        Job done;
        Hold hold;
    };
    void loop();
    void finished(const Entry& entry);

    Post post_;
    std::function<void(bool)> busyChanged_;
    int pending_ = 0;  // main thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    bool stopping_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    const std::weak_ptr<int> aliveWeak_ = alive_;
    std::thread thread_;
};

// An action's request: `work` gives the outcome through the face's worker; `done` gets it on
// the main thread unless `owner` is gone by then. `sender` (may be null) is disabled until the
// request is complete, so that the same control cannot start a second one meanwhile. The cause
// `work` noted for a failure (platform/FailureCause.h) is the main thread's noted cause while
// `done` runs, and only then.
template <typename Outcome>
void runRequest(Control* sender, std::weak_ptr<void> owner, std::function<Outcome()> work,
                std::function<void(Outcome)> done, Hold hold = Hold::Input);

// The worker of the installed face (ui/Application.h); defined there.
Worker& currentWorker();

template <typename Outcome>
void runRequest(Control* sender, std::weak_ptr<void> owner, std::function<Outcome()> work,
                std::function<void(Outcome)> done, Hold hold) {
    auto result = std::make_shared<Outcome>();
    auto cause = std::make_shared<std::string>();
    const bool wasEnabled = sender == nullptr || sender->isEnabled();
    if (sender != nullptr) {
        sender->setEnabled(false);
    }
    currentWorker().run(
        [work = std::move(work), result, cause] {
            (void)takeFailureCause();
            *result = work();
            *cause = takeFailureCause();
        },
        [sender, wasEnabled, owner = std::move(owner), result, cause, done = std::move(done)] {
            if (owner.expired()) {
                return;  // the screen and its controls are gone
            }
            if (sender != nullptr) {
                sender->setEnabled(wasEnabled);
            }
            noteFailureCause(std::move(*cause));
            done(*result);
            (void)takeFailureCause();
        },
        hold);
}

}  // namespace zel::ui
