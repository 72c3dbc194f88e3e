#pragma once
// The relying parties' events on their way to events_url: the store queues them in the
// transaction of the change they report; this delivers them from that queue, off the request
// path, one POST at a time under one deadline each, signed with events_secret_file's key. An
// event is taken for a try by setting its next try first, so a process that dies meanwhile,
// or another process on the same database, tries it again only when that is due; it leaves
// the queue when a 2xx answers it, or when a try fails an hour or more after it was queued. An
// event tried before whose last try is overdue (the sender fell behind a receiver that lets
// every try run to its deadline) is given up untried, so the queue holds about an hour of
// events however long the receiver is gone; the round after a start tries every event still.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "server/Metrics.h"
#include "server/net/BodySigner.h"
#include "server/net/HttpPost.h"
#include "server/store/Store.h"

namespace zel::server {

// The deadline of one try, the whole exchange.
inline constexpr int kEventTimeoutMs = 10000;
// A failed event is tried again for this long after it was queued, then given up.
inline constexpr std::int64_t kEventRetryForS = 3600;

// Seconds from the `tries`-th failed try of an event to its next: 10, 20, 40, ... then every
// 600 (ten minutes).
std::int64_t eventRetryDelay(std::int64_t tries);

class EventSender {
public:
    EventSender(Store& store, const Clock& clock, HttpPost post, BodySigner signer,
                Metrics& metrics);
    ~EventSender();
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;

    // One round: the events due now (at most a batch; with `everything`, every queued event up
    // to a larger batch, whatever its next try), each taken and tried once. How many were
    // delivered.
    std::size_t deliverDue(bool everything = false);

    // The service's thread: a round over everything at once (after a restart every queued
    // event is tried again without waiting for its turn), then a round a second. stop() ends
    // it after the try under way.
    void start();
    void stop();

private:
    void loop();
    bool stopping();
    void giveUp(const QueuedEvent& event, std::int64_t tries, const std::string& why);

    Store& store_;
    const Clock& clock_;
    HttpPost post_;
    BodySigner signer_;
    Metrics& metrics_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zel::server
