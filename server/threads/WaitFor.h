#pragma once
// Waits on the calling thread for an answer given to a callback, on whichever thread gives it:
// the blocking form of a call that answers later.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace zel::server {

// Calls `start` with a callback taking a T and returns the T once the callback got it.
template <typename T, typename Start>
T waitFor(Start start) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<T> answer;
    start([&](T value) {
        std::lock_guard lock(mutex);
        answer = std::move(value);
        answered.notify_one();  // under the lock: the waiter cannot leave before it
    });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answer.has_value(); });
    return std::move(*answer);
}

}  // namespace zel::server
