#pragma once
// What a backend learnt from its last write, for Store::writeHealth: a failed write is remembered
// until a write succeeds (Errc::Database); a database that is lost (removed or replaced under the
// service) is remembered for good (Errc::NotFound).
#include <atomic>
#include <mutex>
#include <string>

#include "platform/Result.h"

namespace zel::server {

class WriteHealth {
public:
    // The outcome of a write, in the order the writes were made.
    void note(const Status& status) {
        if (status) {
            if (failed_.load(std::memory_order_relaxed)) {
                failed_.store(false, std::memory_order_relaxed);
            }
            return;
        }
        std::lock_guard lock(mutex_);
        failure_ = status.error();
        failed_.store(true, std::memory_order_relaxed);
    }

    // The database can no longer be written for good; `why` says what happened to it. True the
    // first time.
    bool lose(const std::string& why) {
        std::lock_guard lock(mutex_);
        if (lost_.load(std::memory_order_relaxed)) {
            return false;
        }
        lostWhy_ = why;
        lost_.store(true, std::memory_order_release);
        return true;
    }

    bool lost() const { return lost_.load(std::memory_order_acquire); }

    Status status() const {
        if (!lost() && !failed_.load(std::memory_order_relaxed)) {
            return Status::success();
        }
        std::lock_guard lock(mutex_);
        if (lost_.load(std::memory_order_relaxed)) {
            return Status::failure(Errc::NotFound, lostWhy_);
        }
        return Status::failure(Errc::Database, "the last write failed: " + failure_);
    }

private:
    mutable std::mutex mutex_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> lost_{false};
    std::string failure_;
    std::string lostWhy_;
};

}  // namespace zel::server
