#pragma once
// The service's counters for GET /metrics, in Prometheus' text format: requests by endpoint and
// status, their latency, codes sent, lockouts and database errors. Safe from every thread: each
// thread counts its requests in a shard of its own (the I/O threads count every request, and
// one lock among them all made them take turns), and the text sums the shards.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zel::server {

class Metrics {
public:
    // One answered request: its endpoint (a fixed route name, never the target) and status.
    void request(std::string_view endpoint, int status, double seconds);
    void smsSent() { ++smsSent_; }
    void lockout() { ++lockouts_; }
    void databaseError() { ++databaseErrors_; }
    // The last clock check: bindings with a step ahead of the clock, and how far the latest is.
    void stepsAhead(std::uint64_t bindings, std::int64_t seconds) {
        bindingsAhead_ = bindings;
        stepAheadS_ = seconds;
    }
    // The relying parties' events: delivered, tries that failed, events given up.
    void eventDelivered() { ++eventsDelivered_; }
    void eventTryFailed() { ++eventTriesFailed_; }
    void eventGivenUp() { ++eventsGivenUp_; }
    // A verification on a binding the process keeps: answered from it (hit), or sent back to
    // the read because the binding had changed (changed).
    void cacheHit() { ++cacheHits_; }
    void cacheChanged() { ++cacheChanged_; }

    // The exposition text, version 0.0.4.
    std::string text() const;

    // The upper bounds of the latency buckets, in seconds (the last bucket is +Inf).
    static constexpr std::array<double, 10> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                        0.025,  0.05,  0.1,    0.5,   2.5};

private:
    struct Latency {
        std::array<std::uint64_t, kBuckets.size()> counts{};
        std::uint64_t count = 0;
        double sum = 0;
    };
    struct Endpoint {
        std::map<int, std::uint64_t> statuses;
        Latency latency;
    };
    // Keyed by the endpoint's name, found without building a string: the time request counts
    // in one lookup of a short name and one of its status.
    using Endpoints = std::map<std::string, Endpoint, std::less<>>;
    struct alignas(64) Shard {
        std::mutex mutex;
        Endpoints endpoints;
    };
    static constexpr std::size_t kShards = 32;
    mutable std::array<Shard, kShards> shards_;
    std::atomic<std::uint64_t> smsSent_{0};
    std::atomic<std::uint64_t> lockouts_{0};
    std::atomic<std::uint64_t> databaseErrors_{0};
    std::atomic<std::uint64_t> bindingsAhead_{0};
    std::atomic<std::int64_t> stepAheadS_{0};
    std::atomic<std::uint64_t> eventsDelivered_{0};
    std::atomic<std::uint64_t> eventTriesFailed_{0};
    std::atomic<std::uint64_t> eventsGivenUp_{0};
    std::atomic<std::uint64_t> cacheHits_{0};
    std::atomic<std::uint64_t> cacheChanged_{0};
};

}  // namespace zel::server
