/*
 * Reads the delta-seconds form of a Retry-After value, and hands out an HTTP client that forwards
 * to one made by a loadable module. The factory touches no module; the first send does the lookup
 * and keeps either the client or the error text. Later sends reuse that outcome, so a failed load
 * is not tried again.
 */
#include "platform/HttpClient.h"

#include <mutex>

#include "platform/Module.h"
#include "platform/ModuleEntries.h"

namespace zel {

std::optional<std::int64_t> retryAfterSeconds(std::string_view value) {
    constexpr std::int64_t kYear = 366 * 86400;
    // Nine digits stay below 2^31, so the sum cannot overflow; leading zeros count towards the
    // nine.
    if (value.empty() || value.size() > 9) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds > kYear) {
        return std::nullopt;
    }
    return seconds;
}

namespace {

// The libcurl client of the module, made on the first request.
class ModuleHttpClient final : public HttpClient {
public:
    explicit ModuleHttpClient(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

    Result<HttpReply> send(const HttpRequest& request) override {
        // Concurrent first senders wait here until client_ or loadError_ is settled.
        std::call_once(once_, [this] {
            Result<void*> entry = moduleEntry(kCurlHttpModule, kCurlHttpEntry);
            if (!entry) {
                loadError_ = entry.error();
                return;
            }
            client_.reset(reinterpret_cast<ZelCurlHttpClientNew>(entry.value())(maxBodyBytes_));
            if (!client_) {
                loadError_ = std::string("the module ") + kCurlHttpModule + " made no client";
            }
        });
        if (!client_) {
            return Result<HttpReply>::failure(Errc::NoModule, loadError_);
        }
        return client_->send(request);
    }

private:
    std::size_t maxBodyBytes_;
    std::once_flag once_;
    std::unique_ptr<HttpClient> client_;
    std::string loadError_;
};

}  // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(std::size_t maxBodyBytes) {
    return std::make_unique<ModuleHttpClient>(maxBodyBytes);
}

}  // namespace zel
