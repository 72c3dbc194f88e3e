#pragma once
// Synchronous HTTP, the stand-in for the platform's synchronous URL requests.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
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
    Transfer,      // the answer broke off or was not HTTP
    TooLarge,      // the body passed maxBodyBytes
};
const char* toString(HttpError error);

struct HttpResponse {
    int status = 0;  // 0 when no answer came
    std::string body;
    HttpError error = HttpError::None;
    bool answered() const { return error == HttpError::None; }
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// libcurl's easy interface. No retries, no redirects followed, no proxy from the environment.
std::unique_ptr<HttpClient> makeCurlHttpClient(std::size_t maxBodyBytes = 1 << 20);

}  // namespace zel
