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

#include "platform/Result.h"

namespace zel {

struct HttpRequest {
    std::string method = "GET";  // "GET" or "PUT"; a PUT never carries a body
    std::string url;             // http:// or https://, sent exactly as given; nothing is escaped
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::chrono::milliseconds timeout{60000};
    // For an https URL: the PEM file of the authorities the server's certificate must chain to,
    // instead of the system's; "" for the system's. An http URL never reads it.
    std::string caFile;
};

// An answer: whatever its status, the service answered.
struct HttpReply {
    int status = 0;
    std::string body;
    std::string retryAfter;  // the Retry-After header's value as received (at most 64 bytes)
};

// The seconds of a Retry-After value in its delta-seconds form ("120"); std::nullopt for
// anything else (empty, an HTTP date, not a number, more than a year).
std::optional<std::int64_t> retryAfterSeconds(std::string_view value);

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // The reply, or why none came: Errc::MalformedUrl (the URL text cannot be parsed, or the
    // method is neither GET nor PUT; nothing was sent), Connect (refused, unreachable, name not
    // resolved), Timeout, Transfer (the answer broke off or was not HTTP), Tls (an https
    // handshake failed: no TLS 1.2 or later, a certificate that does not chain to the
    // authorities or does not name the URL's host, a server that does not speak TLS),
    // BadSetting (caFile cannot be read or holds no certificate; nothing was sent), TooLarge
    // (the body passed maxBodyBytes) or NoModule (the client's module could not be loaded;
    // nothing was sent). The detail is a short text for a person: "could not connect", the TLS
    // library's reason for Tls, or the loader's reason for NoModule.
    virtual Result<HttpReply> send(const HttpRequest& request) = 0;
};

// libcurl's easy interface. No retries, no redirects followed, no proxy from the environment;
// only the URL's own scheme may be spoken. HTTPS is TLS 1.2 at least, with the peer's
// certificate and host name checked.
// libcurl lives in the module zel_curl_http, loaded on the first request; when it cannot be
// loaded, every request fails with Errc::NoModule, its detail naming the module and why.
std::unique_ptr<HttpClient> makeCurlHttpClient(std::size_t maxBodyBytes = 1 << 20);

}  // namespace zel
