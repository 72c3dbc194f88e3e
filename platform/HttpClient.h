#pragma once
// Synchronous HTTP, the stand-in for the platform's synchronous URL requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel {

struct HttpRequest {
    std::string method = "GET";  // "GET" or "PUT"; a PUT never carries a body
    std::string url;             // sent exactly as given; nothing is escaped
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::chrono::milliseconds timeout{60000};
};

enum class HttpError {
    None,
    MalformedUrl,  // the URL text cannot be parsed; nothing was sent
    Connect,       // refused, unreachable, name not resolved
    Timeout,
    Transfer,  // the answer broke off or was not HTTP
    TooLarge,  // the body passed maxBodyBytes
    NoClient,  // the HTTP client's module could not be loaded; nothing was sent
};
const char* toString(HttpError error);

struct HttpResponse {
    int status = 0;  // 0 when no answer came
    std::string body;
    HttpError error = HttpError::None;
    std::string detail;      // what more is known of `error` (for NoClient, the loader's reason)
    std::string retryAfter;  // the Retry-After header's value as received (at most 64 bytes)
    bool answered() const { return error == HttpError::None; }
};

// The seconds of a Retry-After value in its delta-seconds form ("120"); std::nullopt for
// anything else (empty, an HTTP date, not a number, more than a year).
std::optional<std::int64_t> retryAfterSeconds(std::string_view value);

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// libcurl's easy interface. No retries, no redirects followed, no proxy from the environment.
// libcurl lives in the module zel_curl_http, loaded on the first request; when it cannot be
// loaded, every request fails with HttpError::NoClient, its detail naming the module and why.
std::unique_ptr<HttpClient> makeCurlHttpClient(std::size_t maxBodyBytes = 1 << 20);

}  // namespace zel
