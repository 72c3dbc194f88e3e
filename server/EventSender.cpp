/*
 * Drains the store's event queue in rounds on one background thread. start() launches loop(),
 * which calls deliverDue() again and again; a round reads a batch, claims an event, posts its
 * signed body, then drops it, leaves it queued for the next try set by the claim, or hands it to
 * giveUp(). stop() talks to that thread through stopping_, guarded by mutex_ and announced on
 * wake_, so it can cut short a wait or end a batch between two events.
 */
#include "server/EventSender.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/Log.h"
#include "server/threads/QuietThread.h"
#include "wire/TokenCodeMath.h"

namespace zel::server {

namespace {

constexpr std::size_t kRoundEvents = 32;
constexpr std::size_t kStartEvents = 1024;
constexpr std::int64_t kFirstRetryS = 10;
constexpr std::int64_t kLongestRetryS = 600;

}  // namespace

std::int64_t eventRetryDelay(std::int64_t tries) {
    std::int64_t delay = kFirstRetryS;
    // Doubling ends once the cap is reached, so a large count cannot overflow: 1 try gives 10, 4
    // give 80, and 7 reach 640, which is cut to 600.
    for (std::int64_t n = 1; n < tries && delay < kLongestRetryS; ++n) {
        delay *= 2;
    }
    return std::min(delay, kLongestRetryS);
}

EventSender::EventSender(Store& store, const Clock& clock, HttpPost post, BodySigner signer,
                         Metrics& metrics)
    : store_(store),
      clock_(clock),
      post_(std::move(post)),
      signer_(std::move(signer)),
      metrics_(metrics) {}

EventSender::~EventSender() {
    stop();
}

std::size_t EventSender::deliverDue(bool everything) {
    // Read afresh at each use: posts earlier in the round may have taken seconds, and a time kept
    // from its start would set the next tries too early.
    const auto now = [this] { return truncatedSeconds(clock_.now()); };
    const auto due = store_.dueEvents(everything ? std::numeric_limits<std::int64_t>::max() : now(),
                                      everything ? kStartEvents : kRoundEvents);
    if (!due) {
        logf("events: the queue cannot be read: %s", due.error().c_str());
        return 0;
    }
    std::size_t delivered = 0;
    for (const QueuedEvent& event : due.value()) {
        if (stopping()) {
            break;
        }
        const std::int64_t tries = event.attempts + 1;
        // With 3600 and 600 the bound is 4200 s after queueing. An event that was never tried
        // still gets one try, however old it is. The count reported is one less than tries,
        // because this try is not made.
        if (!everything && event.attempts > 0 &&
            now() - event.createdAt >= kEventRetryForS + kLongestRetryS) {
            // Its last try is overdue: the sender fell behind a receiver that lets each try run
            // to its deadline. Trying it now would cost another deadline, and so would every
            // such event after it, while new ones queue faster than they go.
            giveUp(event, tries - 1, "its hour is over");
            continue;
        }
        // The delay runs from the claim, not from the failure: a first try that takes 4 s of its
        // 10 leaves 6 s until the next.
        const auto claimed = store_.claimEvent(event, now() + eventRetryDelay(tries));
        if (!claimed) {
            logf("events: event %s cannot be taken: %s", event.id.c_str(), claimed.error().c_str());
            continue;
        }
        if (!claimed.value()) {
            continue;  // another process tries it
        }
        const auto answered =
            post_.post(event.body, {{kSignatureHeader, signer_.signature(event.body)}});
        const bool ok = answered && answered.value() >= 200 && answered.value() <= 299;
        if (ok) {
            ++delivered;
            metrics_.eventDelivered();
            if (const Status dropped = store_.dropEvent(event.id); !dropped) {
                // It goes again at its next try: a receiver drops a second copy by its id.
                logf("events: event %s delivered but still queued: %s", event.id.c_str(),
                     dropped.error().c_str());
            }
            continue;
        }
        metrics_.eventTryFailed();
        const std::string why =
            answered ? "answered " + std::to_string(answered.value()) : answered.error();
        // Below the hour nothing has to be written, since the claim has already set the next try.
        if (now() - event.createdAt >= kEventRetryForS) {
            giveUp(event, tries, why);
            continue;
        }
        logf("events: event %s not delivered (try %lld): %s; next try in %lld s", event.id.c_str(),
             static_cast<long long>(tries), why.c_str(),
             static_cast<long long>(eventRetryDelay(tries)));
    }
    return delivered;
}

void EventSender::giveUp(const QueuedEvent& event, std::int64_t tries, const std::string& why) {
    metrics_.eventGivenUp();
    logf("events: event %s given up after %lld tries: %s", event.id.c_str(),
         static_cast<long long>(tries), why.c_str());
    if (const Status dropped = store_.dropEvent(event.id); !dropped) {
        logf("events: event %s cannot be removed: %s", event.id.c_str(), dropped.error().c_str());
    }
}

void EventSender::start() {
    // Meant for one call per object: assigning over a joinable thread terminates the process, and
    // stopping_ is not set back after stop().
    thread_ = startQuietThread([this] { loop(); });
}

void EventSender::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so loop() cannot test the flag, miss the notice and then sleep. The
        // lock must be released before the join, because the thread needs it to finish.
        stopping_ = true;
    }
    wake_.notify_all();
    // Lets stop() run without a start(), and a second time from the destructor.
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool EventSender::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void EventSender::loop() {
    bool everything = true;
    for (;;) {
        const std::size_t delivered = deliverDue(everything);
        everything = false;
        // Taken only after the round, so stop() can set its flag while a post is under way.
        std::unique_lock lock(mutex_);
        // A full round may have left more behind it: the next starts at once.
        if (delivered < kRoundEvents) {
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
        }
        if (stopping_) {
            return;
        }
    }
}

}  // namespace zel::server
