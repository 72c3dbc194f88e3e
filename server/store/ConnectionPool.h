#pragma once
// A bounded pool of database connections, opened on demand. A connection serves one request at
// a time; a broken one is dropped instead of being returned, and an idle one that fails the
// pool's check when next taken (ended while it sat idle) is dropped instead of being used.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace zel::server {

template <typename Conn>
class ConnectionPool {
public:
    using Opener = std::function<Result<std::unique_ptr<Conn>>()>;
    using Check = std::function<bool(Conn&)>;

    ConnectionPool(Opener open, std::size_t maxSize, Check usable = {})
        : open_(std::move(open)), usable_(std::move(usable)), max_(maxSize) {}

    class Lease {
    public:
        Lease(ConnectionPool* pool, std::unique_ptr<Conn> conn)
            : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (pool_ != nullptr) {
                pool_->release(std::move(conn_));
            }
        }
        Conn& operator*() const { return *conn_; }
        Conn* operator->() const { return conn_.get(); }
        // The connection failed: close it rather than hand it to the next request.
        void discard() { conn_.reset(); }

    private:
        ConnectionPool* pool_;
        std::unique_ptr<Conn> conn_;
    };

    Result<Lease> acquire() {
        std::unique_lock lock(mutex_);
        for (;;) {
            available_.wait(lock, [&] { return !idle_.empty() || open_count_ < max_; });
            if (idle_.empty()) {
                break;
            }
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            if (!usable_ || usable_(*conn)) {
                return Lease(this, std::move(conn));
            }
            --open_count_;  // its place goes to the next idle one, or to a new one
            lock.unlock();
            conn.reset();
            lock.lock();
        }
        ++open_count_;
        lock.unlock();
        auto opened = open_();
        if (!opened) {
            lock.lock();
            --open_count_;
            available_.notify_one();
            return Result<Lease>::failure(opened.code(), opened.error());
        }
        return Lease(this, std::move(opened.value()));
    }

private:
    void release(std::unique_ptr<Conn> conn) {
        std::lock_guard lock(mutex_);
        if (conn) {
            idle_.push_back(std::move(conn));
        } else {
            --open_count_;
        }
        available_.notify_one();
    }

    Opener open_;
    Check usable_;
    std::size_t max_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Conn>> idle_;
    std::size_t open_count_ = 0;
};

}  // namespace zel::server
