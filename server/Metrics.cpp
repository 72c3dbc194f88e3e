/*
 * Collects the service's counts and renders them as text. request() picks the calling thread's
 * shard, locks it and updates the endpoint's statuses and latency there; text() locks the shards
 * one after another, adds them into maps of its own and writes those out. The remaining counters
 * are single atomics, loaded while the text is written. The result is therefore no snapshot of one
 * moment: a request counted in a shard that was already added shows up in the next text.
 */
#include "server/Metrics.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <utility>

namespace zel::server {

namespace {

// Nine significant digits keep bucket bounds short (0.0005 stays "0.0005") and round a long sum;
// the longest result fits well within 32 characters.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// The calling thread's shard: threads take the shards in turn as they first count.
std::size_t shardOfThisThread(std::size_t shards) {
    static std::atomic<std::size_t> next{0};
    // Drawn once per thread, at its first request. With 32 shards the thread that draws 32 lands
    // on shard 0 again, so two threads may share a shard and each shard needs its lock. Relaxed
    // order is enough, as the number only has to be distinct.
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index % shards;
}

}  // namespace

void Metrics::request(std::string_view endpoint, int status, double seconds) {
    Shard& shard = shards_[shardOfThisThread(kShards)];
    const std::lock_guard lock(shard.mutex);
    auto found = shard.endpoints.find(endpoint);
    if (found == shard.endpoints.end()) {
        // Reached only by the first request for an endpoint in this shard; later ones find the
        // entry without building a string.
        found = shard.endpoints.emplace(std::string(endpoint), Endpoint{}).first;
    }
    ++found->second.statuses[status];
    Latency& latency = found->second.latency;
    // The buckets are cumulative, as a Prometheus histogram expects: 0.003 s counts in the 0.005
    // bucket and in every wider one, seven in all. A request of 3 s counts in none of them, only
    // in count, which serves as +Inf.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) {
            ++latency.counts[i];
        }
    }
    ++latency.count;
    latency.sum += seconds;
}

std::string Metrics::text() const {
    std::ostringstream out;
    // Ordered maps keep the series of one endpoint together and in the same order from one text to
    // the next.
    std::map<std::pair<std::string, int>, std::uint64_t> requests;
    std::map<std::string, Latency> latencies;
    for (Shard& shard : shards_) {
        // Held only while this shard is added, so a scrape delays just the threads that count in
        // it, and not during the formatting below.
        const std::lock_guard lock(shard.mutex);
        for (const auto& [endpoint, counted] : shard.endpoints) {
            for (const auto& [status, count] : counted.statuses) {
                requests[{endpoint, status}] += count;
            }
            const Latency& latency = counted.latency;
            Latency& sum = latencies[endpoint];
            for (std::size_t i = 0; i < kBuckets.size(); ++i) {
                sum.counts[i] += latency.counts[i];
            }
            sum.count += latency.count;
            sum.sum += latency.sum;
        }
    }
    out << "# HELP zelserver_requests_total Requests answered, by endpoint and status.\n"
        << "# TYPE zelserver_requests_total counter\n";
    // Endpoint names go into the label unescaped, so they must hold no quote, backslash or line
    // break. An endpoint has no series until its first request is counted.
    for (const auto& [key, count] : requests) {
        out << "zelserver_requests_total{endpoint=\"" << key.first << "\",status=\"" << key.second
            << "\"} " << count << "\n";
    }
    out << "# HELP zelserver_request_duration_seconds Time from a request read to its answer.\n"
        << "# TYPE zelserver_request_duration_seconds histogram\n";
    for (const auto& [endpoint, latency] : latencies) {
        const std::string label = "endpoint=\"" + endpoint + "\"";
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            out << "zelserver_request_duration_seconds_bucket{" << label << ",le=\""
                << number(kBuckets[i]) << "\"} " << latency.counts[i] << "\n";
        }
        // The +Inf bucket and the count must agree; both print the same field, which changes under
        // the same lock as the buckets.
        out << "zelserver_request_duration_seconds_bucket{" << label << ",le=\"+Inf\"} "
            << latency.count << "\n"
            << "zelserver_request_duration_seconds_sum{" << label << "} " << number(latency.sum)
            << "\n"
            << "zelserver_request_duration_seconds_count{" << label << "} " << latency.count
            << "\n";
    }
    // These series are present from the start, at 0. Each value is loaded on its own, so the two
    // clock-check gauges may come from different checks when one is being stored meanwhile.
    out << "# HELP zelserver_sms_sent_total Verification codes handed to the SMS gateway.\n"
        << "# TYPE zelserver_sms_sent_total counter\n"
        << "zelserver_sms_sent_total " << smsSent_.load() << "\n"
        << "# HELP zelserver_lockouts_total Phones locked after failures in a row.\n"
        << "# TYPE zelserver_lockouts_total counter\n"
        << "zelserver_lockouts_total " << lockouts_.load() << "\n"
        << "# HELP zelserver_database_errors_total Requests answered 503 for a database error.\n"
        << "# TYPE zelserver_database_errors_total counter\n"
        << "zelserver_database_errors_total " << databaseErrors_.load() << "\n"
        << "# HELP zelserver_bindings_ahead_of_clock Bindings whose last accepted step is ahead "
           "of the clock (see zelserver clock-check), as of the last check.\n"
        << "# TYPE zelserver_bindings_ahead_of_clock gauge\n"
        << "zelserver_bindings_ahead_of_clock " << bindingsAhead_.load() << "\n"
        << "# HELP zelserver_step_ahead_seconds How far the latest of those steps is ahead.\n"
        << "# TYPE zelserver_step_ahead_seconds gauge\n"
        << "zelserver_step_ahead_seconds " << stepAheadS_.load() << "\n";
    out << "# HELP zelserver_events_delivered_total Relying parties' events a receiver took.\n"
        << "# TYPE zelserver_events_delivered_total counter\n"
        << "zelserver_events_delivered_total " << eventsDelivered_.load() << "\n"
        << "# HELP zelserver_event_tries_failed_total Tries to deliver an event that failed.\n"
        << "# TYPE zelserver_event_tries_failed_total counter\n"
        << "zelserver_event_tries_failed_total " << eventTriesFailed_.load() << "\n"
        << "# HELP zelserver_events_given_up_total Events dropped after an hour of failed tries.\n"
        << "# TYPE zelserver_events_given_up_total counter\n"
        << "zelserver_events_given_up_total " << eventsGivenUp_.load() << "\n";
    // Both outcomes share one metric name, so HELP and TYPE are written once for the two series.
    out << "# HELP zelserver_binding_cache_total Verifications on a binding kept in the process: "
           "answered from it, or sent back to the read as the binding had changed.\n"
        << "# TYPE zelserver_binding_cache_total counter\n"
        << "zelserver_binding_cache_total{outcome=\"hit\"} " << cacheHits_.load() << "\n"
        << "zelserver_binding_cache_total{outcome=\"changed\"} " << cacheChanged_.load() << "\n";
    return out.str();
}

}  // namespace zel::server
