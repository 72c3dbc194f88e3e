#include "server/Metrics.h"

#include <cstdio>
#include <sstream>

namespace zel::server {

namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

void Metrics::request(const std::string& endpoint, int status, double seconds) {
    const std::lock_guard lock(mutex_);
    ++requests_[{endpoint, status}];
    Latency& latency = latency_[endpoint];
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
    out << "# HELP zelserver_requests_total Requests answered, by endpoint and status.\n"
        << "# TYPE zelserver_requests_total counter\n";
    const std::lock_guard lock(mutex_);
    for (const auto& [key, count] : requests_) {
        out << "zelserver_requests_total{endpoint=\"" << key.first << "\",status=\"" << key.second
            << "\"} " << count << "\n";
    }
    out << "# HELP zelserver_request_duration_seconds Time from a request read to its answer.\n"
        << "# TYPE zelserver_request_duration_seconds histogram\n";
    for (const auto& [endpoint, latency] : latency_) {
        const std::string label = "endpoint=\"" + endpoint + "\"";
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            out << "zelserver_request_duration_seconds_bucket{" << label << ",le=\""
                << number(kBuckets[i]) << "\"} " << latency.counts[i] << "\n";
        }
        out << "zelserver_request_duration_seconds_bucket{" << label << ",le=\"+Inf\"} "
            << latency.count << "\n"
            << "zelserver_request_duration_seconds_sum{" << label << "} " << number(latency.sum)
            << "\n"
            << "zelserver_request_duration_seconds_count{" << label << "} " << latency.count
            << "\n";
    }
    out << "# HELP zelserver_sms_sent_total Verification codes handed to the SMS gateway.\n"
        << "# TYPE zelserver_sms_sent_total counter\n"
        << "zelserver_sms_sent_total " << smsSent_.load() << "\n"
        << "# HELP zelserver_lockouts_total Phones locked after failures in a row.\n"
        << "# TYPE zelserver_lockouts_total counter\n"
        << "zelserver_lockouts_total " << lockouts_.load() << "\n"
        << "# HELP zelserver_database_errors_total Requests answered 503 for a database error.\n"
        << "# TYPE zelserver_database_errors_total counter\n"
        << "zelserver_database_errors_total " << databaseErrors_.load() << "\n";
    return out.str();
}

}  // namespace zel::server
