#include "tests/support/LoopbackServer.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace zel::test {

namespace {

// Header names compare without regard to case. The size check matters because strcasecmp stops at
// a NUL, so a name with one inside could otherwise equal its own prefix.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Entries the library adds to the request's headers itself; no client sent them.
bool isLibraryEntry(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

}  // namespace

// An absent header and an empty one both give an empty string; countHeader tells them apart. Of
// repeated names, the first in the list wins.
std::string findHeader(const HeaderList& headers, const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return {};
}

std::size_t countHeader(const HeaderList& headers, const std::string& name) {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

struct LoopbackServer::Impl {
    struct Route {
        std::string method;
        std::string pattern;
        std::regex regex;
        Handler handler;
    };

    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    bool neverAnswer = false;
    std::vector<Route> routes;
    std::vector<RecordedRequest> received;

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.target = req.target;
        record.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [name, value] : req.headers) {
            if (!isLibraryEntry(name)) {
                record.headers.emplace_back(name, value);
            }
        }
        record.body = req.body;
        record.bodyLength = req.body.size();

        Handler handler;
        {
            std::unique_lock lock(mutex);
            // Recorded before the wait, so a test can see that a request arrived even while its
            // answer is held back. The wait lets go of the mutex, so further requests and calls
            // from the test still get in.
            received.push_back(record);
            released.wait(lock, [this] { return !neverAnswer || stopping; });
            if (stopping) {
                res.status = 503;
                return;
            }
            for (const Route& route : routes) {
                if (route.method == record.method && std::regex_match(record.path, route.regex)) {
                    // Copied out so that it runs without the lock: a handler may then call
                    // requests() or on() without deadlock, and replacing the route meanwhile does
                    // not destroy the handler in use.
                    handler = route.handler;
                    break;
                }
            }
        }
        if (!handler) {
            res.status = 404;
            return;
        }
        const Answer answer = handler(record);
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            res.set_header(name.c_str(), value);
        }
        res.set_content(answer.body, answer.contentType.c_str());
    }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    start();
}

LoopbackServer::LoopbackServer(const TlsIdentity& identity, int maxTlsVersion)
    : impl_(std::make_unique<Impl>()) {
    auto server =
        std::make_unique<httplib::SSLServer>(identity.certFile.c_str(), identity.keyFile.c_str());
    if (!server->is_valid()) {
        throw std::runtime_error("LoopbackServer: the certificate or key does not load");
    }
    if (maxTlsVersion != 0) {
        SSL_CTX* context = server->ssl_context();
        // Level 0: the old protocol's ciphers are otherwise refused by the server itself.
        SSL_CTX_set_security_level(context, 0);
        // To OpenSSL a minimum of 0 means the lowest version it supports, so an old maximum still
        // leaves a non-empty range.
        SSL_CTX_set_min_proto_version(context, 0);
        SSL_CTX_set_max_proto_version(context, maxTlsVersion);
    }
    impl_->server = std::move(server);
    impl_->tls = true;
    start();
}

void LoopbackServer::start() {
    Impl& impl = *impl_;
    // Loopback tests need no Nagle delay; idle connections must not hold up stop().
    impl.server->set_tcp_nodelay(true);
    impl.server->set_keep_alive_max_count(100000);
    impl.server->set_keep_alive_timeout(1);
    impl.server->set_read_timeout(2, 0);
    impl.server->set_write_timeout(2, 0);
    // A held request keeps its worker, so there must be several for others to be received
    // meanwhile.
    impl.server->new_task_queue = [] { return new httplib::ThreadPool(16); };

    const auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.handle(req, res);
    };
    impl.server->Get(".*", handler);
    impl.server->Put(".*", handler);
    impl.server->Post(".*", handler);
    impl.server->Delete(".*", handler);
    impl.server->Patch(".*", handler);
    impl.server->Options(".*", handler);

    // Bound here, not on the thread, so the port is known once the constructor returns.
    impl.port = impl.server->bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) {
        throw std::runtime_error("LoopbackServer: cannot bind 127.0.0.1");
    }
    impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
    // stop() before the accept loop runs would be lost; wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl.server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            impl.server->stop();
            impl.thread.detach();
            throw std::runtime_error("LoopbackServer: the server did not start");
        }
        std::this_thread::yield();
    }
}

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::stop() {
    {
        // The flag comes first: joining waits for the workers, and one still held in handle()
        // would never finish. A second call, such as the destructor's after a test's own, finds
        // nothing to join.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->released.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

int LoopbackServer::port() const {
    return impl_->port;
}

std::string LoopbackServer::hostPort() const {
    return "127.0.0.1:" + std::to_string(port());
}

std::string LoopbackServer::url(const std::string& path) const {
    return (impl_->tls ? "https://" : "http://") + hostPort() + path;
}

void LoopbackServer::on(const std::string& method, const std::string& pathPattern,
                        Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // The same method and pattern text replaces the handler in its old place. A different pattern
    // goes to the end, and since the first match wins, it loses to an older one that also matches
    // the path.
    for (Impl::Route& route : impl_->routes) {
        if (route.method == method && route.pattern == pathPattern) {
            route.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back({method, pathPattern, std::regex(pathPattern), std::move(handler)});
}

void LoopbackServer::answer(const std::string& method, const std::string& pathPattern, int status,
                            std::string body) {
    on(method, pathPattern, [status, body = std::move(body)](const RecordedRequest&) {
        Answer a;
        a.status = status;
        // Copied, not moved, so the same answer serves later requests too.
        a.body = body;
        return a;
    });
}

void LoopbackServer::clearHandlers() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
}

void LoopbackServer::setNeverAnswer(bool on) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->neverAnswer = on;
    }
    // Frees the held requests when turned off; when turned on, the wait's predicate sends them
    // back to waiting.
    impl_->released.notify_all();
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t LoopbackServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

void LoopbackServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
}

}  // namespace zel::test
