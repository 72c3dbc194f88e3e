#pragma once
// An HTTP server on 127.0.0.1 and a free port, on its own threads, for the network tests. It is
// listening when the constructor returns; the destructor stops it and joins its threads.
//
//   zel::test::LoopbackServer server;
//   server.on("GET", "/UtcNow/", [](const auto&) { return Answer{200, "2025-12-18 12:00:10"}; });
//   settings.serviceHost = server.hostPort();
//   ... server.requests()[0].target ...
//
// Header names reach the handlers sorted (the HTTP library keeps them in a sorted map); tests
// of header order or exact bytes use RawHttpServer.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestAuthority.h"

namespace zel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The first value of the header `name` (compared without case); "" when absent.
std::string findHeader(const HeaderList& headers, const std::string& name);
// How many times the header `name` (compared without case) stands in `headers`.
std::size_t countHeader(const HeaderList& headers, const std::string& name);

struct RecordedRequest {
    std::string method;  // "GET", "PUT", ...
    std::string target;  // the raw request target, exactly as sent ("/v2/Activation/a$b-c==")
    std::string path;    // the target up to "?", not decoded
    HeaderList headers;  // sorted by name
    std::string body;
    std::size_t bodyLength = 0;

    std::string header(const std::string& name) const { return findHeader(headers, name); }
    std::size_t headerCount(const std::string& name) const { return countHeader(headers, name); }
    bool hasHeader(const std::string& name) const { return headerCount(name) != 0; }
};

struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    HeaderList headers;  // extra answer headers
};

class LoopbackServer {
public:
    using Handler = std::function<Answer(const RecordedRequest&)>;

    // Binds 127.0.0.1 port 0 and waits until the server accepts. Throws std::runtime_error
    // when it cannot bind or start.
    LoopbackServer();
    // The same over HTTPS with this certificate. `maxTlsVersion` 0 takes what OpenSSL allows;
    // an OpenSSL version (TLS1_1_VERSION) makes a server that speaks no later one.
    explicit LoopbackServer(const TlsIdentity& identity, int maxTlsVersion = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;
    // "127.0.0.1:<port>", what a host setting takes.
    std::string hostPort() const;
    // "http://127.0.0.1:<port>" + path ("https://" for a TLS server).
    std::string url(const std::string& path) const;

    // Answers requests of `method` whose path (the raw target up to "?") matches the
    // ECMAScript regular expression `pathPattern` as a whole. A later registration for the same
    // method and pattern replaces the earlier; otherwise the first registered match wins.
    // May be called while the server runs. Requests that match nothing get 404 and no body.
    void on(const std::string& method, const std::string& pathPattern, Handler handler);
    // The same, always with this status and body.
    void answer(const std::string& method, const std::string& pathPattern, int status,
                std::string body);
    // Removes every handler.
    void clearHandlers();

    // While set, every request is recorded and then held without an answer until the mode is
    // cleared or the server stops (time-out tests). The destructor never waits for the client.
    void setNeverAnswer(bool on);

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    void clearRequests();

    // Stops and joins; the destructor does it too. Further requests are refused.
    void stop();

private:
    void start();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::test
