/*
 * Runs jobs one by one on a background thread and posts their completions to the main thread.
 * run() queues an entry, loop() takes it and does the work outside the lock, and finished()
 * completes it; mutex_ guards the queue and the stopping flag.
 */
#include "ui/Worker.h"

namespace zel::ui {

ThreadWorker::ThreadWorker(Post post, std::function<void(bool)> busyChanged)
    : post_(std::move(post)), busyChanged_(std::move(busyChanged)), thread_([this] { loop(); }) {}

ThreadWorker::~ThreadWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    alive_.reset();  // completions still in the main loop's queue see the worker gone
    thread_.join();
}

void ThreadWorker::run(Job work, Job done, Hold hold) {
    if (hold == Hold::Input && pending_++ == 0 && busyChanged_) {
        busyChanged_(true);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Entry{std::move(work), std::move(done), hold});
    }
    wake_.notify_one();
}

void ThreadWorker::loop() {
    for (;;) {
        Entry job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job.work();
        job.work = nullptr;
        // Copied from the const aliveWeak_, so this thread never touches alive_ itself while the
        // destructor resets it.
        std::weak_ptr<int> alive = aliveWeak_;
        post_([this, alive, job = std::move(job)] {
            if (alive.lock() != nullptr) {
                finished(job);
            }
        });
    }
}

void ThreadWorker::finished(const Entry& entry) {
    // Runs before the count drops, so an input job started inside done() takes it from 1 to 2 and
    // the window stays busy.
    entry.done();
    if (entry.hold == Hold::Input && --pending_ == 0 && busyChanged_) {
        busyChanged_(false);
    }
}

}  // namespace zel::ui
