#pragma once
// A bare TCP server on 127.0.0.1 and a free port that records each request's bytes exactly as
// they came (request line, headers in wire order with their names as sent, body) and answers
// with a canned status and body, or misbehaves on purpose. One connection at a time, one
// request per connection ("Connection: close"). Listening when the constructor returns; the
// destructor stops and joins its thread without waiting for any client.
//
//   zel::test::RawHttpServer server;
//   server.setAnswer(202, "");
//   ... send a request to server.url("/v2/Activation/x") ...
//   server.requests()[0].headers  // {{"Host", ...}, {"Accept", "*/*"}, {"TimeStamp", ...}, ...}
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/LoopbackServer.h"

namespace zel::test {

struct RawRequest {
    std::string raw;          // every byte received on the connection, as received
    std::string requestLine;  // "PUT /path HTTP/1.1", without CR LF
    std::string method;
    std::string target;  // exactly as on the request line
    HeaderList headers;  // wire order, names as sent
    std::string body;    // the Content-Length bytes after the head (none without that header)

    std::string header(const std::string& name) const { return findHeader(headers, name); }
    std::size_t headerCount(const std::string& name) const { return countHeader(headers, name); }
    bool hasHeader(const std::string& name) const { return headerCount(name) != 0; }
    // The header names in wire order.
    std::vector<std::string> headerNames() const;
};

enum class RawMode {
    Answer,            // the canned answer, with Content-Length and "Connection: close"
    NeverAnswer,       // read the request, then wait until the client hangs up or the server stops
    CloseAtOnce,       // read the request, close without a byte of answer
    CloseMidBody,      // the head with the full Content-Length, half the body, then close
    Garbage,           // bytes that are not HTTP, then close
    Trickle,           // the canned answer one byte at a time, trickleDelayMs apart
    HeadApart,         // the canned answer's head, trickleDelayMs later its body
    AnswerFirstBytes,  // the canned answer to the first bytes that come, whatever they are
};

// A port on 127.0.0.1 that is bound for the object's lifetime and never listens: a connection
// to it is refused at once, as by a dead server, and no other test can take the port meanwhile.
class DeadPort {
public:
    DeadPort();
    ~DeadPort();
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>", a host setting.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class RawHttpServer {
public:
    // Throws std::runtime_error when it cannot bind or start.
    RawHttpServer();
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const;
    std::string hostPort() const;                    // "127.0.0.1:<port>"
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path

    // The answer of RawMode::Answer and RawMode::Trickle (and the head of CloseMidBody).
    // Default: 200, empty body.
    void setAnswer(int status, std::string body);
    void setMode(RawMode mode);
    void setTrickleDelayMs(int ms);  // default 50

    std::vector<RawRequest> requests() const;
    std::size_t requestCount() const;
    // Connections accepted, a request or not: 0 proves that nothing reached the server.
    std::size_t connectionCount() const;
    void clear();

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::test
