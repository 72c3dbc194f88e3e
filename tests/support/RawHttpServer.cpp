#include "tests/support/RawHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zel::test {

namespace {

// 16 MiB, counted over head and body together.
constexpr std::size_t kMaxRequestBytes = 16u << 20;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text that is empty or all blanks has no first character to keep.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

const char* reasonFor(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Parses the head (up to, not including, the blank line) into the request's fields.
void parseHead(const std::string& head, RawRequest& request) {
    std::size_t at = head.find("\r\n");
    request.requestLine = head.substr(0, at);
    const auto firstBlank = request.requestLine.find(' ');
    const auto lastBlank = request.requestLine.rfind(' ');
    request.method = request.requestLine.substr(0, firstBlank);
    // The target is what lies between the first and the last blank, so "GET /a b HTTP/1.1" gives
    // "/a b". With fewer than two blanks it stays empty.
    if (firstBlank != std::string::npos && lastBlank > firstBlank) {
        request.target = request.requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1);
    }
    // When the request line is the whole head, at is already npos and no header is read.
    while (at != std::string::npos) {
        const std::size_t start = at + 2;
        at = head.find("\r\n", start);
        // The last header line has no line break after it, as the head was cut before the blank
        // line; npos then takes the rest.
        const std::string line = head.substr(start, at == std::string::npos ? at : at - start);
        const auto colon = line.find(':');
        // A line without a colon is skipped. The loop still ends, because at has already moved on.
        if (colon == std::string::npos) {
            continue;
        }
        request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
}

}  // namespace

std::vector<std::string> RawRequest::headerNames() const {
    std::vector<std::string> names;
    for (const auto& header : headers) {
        names.push_back(header.first);
    }
    return names;
}

struct RawHttpServer::Impl {
    int listenFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    int port = 0;
    std::thread thread;
    // Makes the shutdown happen once, however often stop() is called.
    std::atomic<bool> stopped{false};

    // Guards the settings and records below it. The descriptors and the port are set before the
    // thread starts.
    mutable std::mutex mutex;
    int status = 200;
    std::string body;
    RawMode mode = RawMode::Answer;
    int trickleDelayMs = 50;
    std::vector<RawRequest> received;
    std::size_t connections = 0;

    // Also cleans up when the server's constructor throws: its destructor does not run then, but
    // the already built Impl is destroyed. Descriptors never opened are still -1.
    ~Impl() {
        for (int fd : {listenFd, wakeRead, wakeWrite}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Waits until `fd` is readable or the server stops; false when it stops.
    bool waitReadable(int fd, int timeoutMs = -1) const {
        // The wake pipe stands beside the descriptor, so a wait without a time limit can still be
        // ended by stop().
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n == 0;  // a time-out is not a stop
            }
            // A stop wins when both are ready. A client that hung up counts as readable, and the
            // recv that follows reports it.
            return (fds[1].revents & POLLIN) == 0;
        }
    }

    bool sendAll(int fd, const std::string& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE
            // that would end the test process. A partial send continues from the first unsent
            // byte.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one request; false when the client left or the server stopped before its head.
    bool readRequest(int fd, RawRequest& request) const {
        std::string& raw = request.raw;
        std::size_t headEnd = std::string::npos;
        std::size_t contentLength = 0;
        char buffer[8192];
        for (;;) {
            // The 4 is the blank line's "\r\n\r\n". With headEnd 100 and a length of 20, the
            // request is complete at 124 bytes; anything beyond stays in raw but not in the body.
            if (headEnd != std::string::npos && raw.size() >= headEnd + 4 + contentLength) {
                request.body = raw.substr(headEnd + 4, contentLength);
                return true;
            }
            if (!waitReadable(fd)) {
                return false;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            raw.append(buffer, static_cast<std::size_t>(n));
            // Returning false makes serve() drop the connection without an answer or a record.
            if (raw.size() > kMaxRequestBytes) {
                return false;
            }
            if (headEnd == std::string::npos) {
                // Searches all bytes so far, so an end of head split between two reads is still
                // found.
                headEnd = raw.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    parseHead(raw.substr(0, headEnd), request);
                    const std::string length = request.header("Content-Length");
                    // Text that does not start with a digit, or a number too large for the type,
                    // leaves the length at 0, and the request then ends with its head.
                    std::from_chars(length.data(), length.data() + length.size(), contentLength);
                    // The cap keeps the sum in the completeness test above from overflowing.
                    contentLength = std::min(contentLength, kMaxRequestBytes);
                }
            }
        }
    }

    std::string answerBytes(int code, const std::string& text) const {
        // Content-Length is the full text size in every mode, which is what makes a shortened
        // answer recognisable as cut off.
        return "HTTP/1.1 " + std::to_string(code) + " " + reasonFor(code) +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    }

    // The canned answer to the first bytes, whatever they are: a plain HTTP server's answer to
    // a TLS handshake.
    void answerFirstBytes(int fd) {
        RawRequest request;
        char buffer[8192];
        if (!waitReadable(fd)) {
            return;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        request.raw.assign(buffer, static_cast<std::size_t>(n));
        std::string bytes;
        {
            std::lock_guard lock(mutex);
            received.push_back(request);
            bytes = answerBytes(status, body);
        }
        sendAll(fd, bytes);
    }

    void serve(int fd) {
        bool firstBytes = false;
        {
            std::lock_guard lock(mutex);
            firstBytes = mode == RawMode::AnswerFirstBytes;
        }
        if (firstBytes) {
            answerFirstBytes(fd);
            return;
        }
        RawRequest request;
        if (!readRequest(fd, request)) {
            return;
        }
        int code;
        std::string text;
        RawMode now;
        int delay;
        {
            std::lock_guard lock(mutex);
            received.push_back(request);
            code = status;
            text = body;
            now = mode;
            delay = trickleDelayMs;
        }
        switch (now) {
            case RawMode::Answer:
                sendAll(fd, answerBytes(code, text));
                break;
            case RawMode::NeverAnswer: {
                char sink[4096];
                while (waitReadable(fd)) {
                    if (::recv(fd, sink, sizeof sink, 0) <= 0) {
                        break;  // the client gave up
                    }
                }
                break;
            }
            case RawMode::CloseAtOnce:
            case RawMode::AnswerFirstBytes:
                break;
            case RawMode::CloseMidBody: {
                const std::string bytes = answerBytes(code, text);
                sendAll(fd, bytes.substr(0, bytes.size() - (text.size() + 1) / 2));
                break;
            }
            case RawMode::Garbage:
                sendAll(fd, "\x01\x02garbage that is no HTTP answer\r\n\r\n");
                break;
            case RawMode::HeadApart: {
                const std::string bytes = answerBytes(code, text);
                if (sendAll(fd, bytes.substr(0, bytes.size() - text.size()))) {
                    pollfd wake = {wakeRead, POLLIN, 0};
                    if (::poll(&wake, 1, delay) == 0) {
                        sendAll(fd, text);
                    }
                }
                break;
            }
            case RawMode::Trickle: {
                const std::string bytes = answerBytes(code, text);
                for (char c : bytes) {
                    if (!sendAll(fd, std::string(1, c))) {
                        break;
                    }
                    pollfd wake = {wakeRead, POLLIN, 0};
                    if (::poll(&wake, 1, delay) > 0) {
                        break;  // stopping
                    }
                }
                break;
            }
        }
    }

    void run() {
        // While serve() is busy, for instance holding a request, further clients wait in the
        // backlog.
        while (waitReadable(listenFd)) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            {
                std::lock_guard lock(mutex);
                // Counted before anything is read, so connections that send no full request make
                // this exceed the number of requests.
                ++connections;
            }
            serve(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
};

DeadPort::DeadPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
        throw std::runtime_error("DeadPort: socket failed");
    }
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Bound and kept, never listening: the kernel refuses every connection to the port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        throw std::runtime_error("DeadPort: bind failed");
    }
    port_ = ntohs(address.sin_port);
}

DeadPort::~DeadPort() {
    ::close(fd_);
}

RawHttpServer::RawHttpServer() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    int pipeFds[2];
    // Created before the socket, as the thread needs it from its first wait.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("RawHttpServer: pipe failed");
    }
    impl.wakeRead = pipeFds[0];
    impl.wakeWrite = pipeFds[1];

    impl.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl.listenFd < 0) {
        throw std::runtime_error("RawHttpServer: socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl.listenFd, 16) != 0 ||
        ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("RawHttpServer: cannot listen on 127.0.0.1");
    }
    impl.port = ntohs(address.sin_port);
    // The socket listens already: a connection made now waits in the backlog for the thread.
    impl.thread = std::thread([&impl] { impl.run(); });
}

RawHttpServer::~RawHttpServer() {
    stop();
}

void RawHttpServer::stop() {
    // Only the first caller gets false here and goes on to wake and join the thread.
    if (impl_->stopped.exchange(true)) {
        return;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wakeWrite, &byte, 1);
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

int RawHttpServer::port() const {
    return impl_->port;
}

std::string RawHttpServer::hostPort() const {
    return "127.0.0.1:" + std::to_string(port());
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://" + hostPort() + path;
}

void RawHttpServer::setAnswer(int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    // Status and text change under one lock, so a request cannot get the new status with the old
    // text.
    impl_->status = status;
    impl_->body = std::move(body);
}

void RawHttpServer::setMode(RawMode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->mode = mode;
}

void RawHttpServer::setTrickleDelayMs(int ms) {
    std::lock_guard lock(impl_->mutex);
    impl_->trickleDelayMs = ms;
}

std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t RawHttpServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

std::size_t RawHttpServer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

void RawHttpServer::clear() {
    // Forgets requests and connections together; the mode and the answer stay as set.
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
    impl_->connections = 0;
}

}  // namespace zel::test
