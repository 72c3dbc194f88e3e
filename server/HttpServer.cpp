#include "server/HttpServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>

#include "server/Router.h"

namespace zel::server {

namespace {

Request requestOf(const httplib::Request& req) {
    Request request;
    request.method = req.method;
    request.target = req.target;
    request.headers.reserve(req.headers.size());
    for (const auto& [name, value] : req.headers) {
        request.headers.push_back(Header{name, value});
    }
    request.body = req.body;
    request.clientAddress = req.remote_addr;
    return request;
}

}  // namespace

struct HttpServer::Impl {
    Impl(ServerCore& c, const ServerConfig& cfg) : router(c), config(cfg) {}
    Router router;
    ServerConfig config;
    httplib::Server server;
    std::atomic<int> listenFd{-1};
};

HttpServer::HttpServer(ServerCore& core, const ServerConfig& config)
    : impl_(std::make_unique<Impl>(core, config)) {
    auto& svr = impl_->server;
    // Without these the server holds each answer back for Nagle's delay and reopens
    // connections after five requests.
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_max_count(100000);
    svr.set_payload_max_length(64 * 1024);
    // The library listens with a backlog of 5: a burst of connections overflows it and the
    // dropped handshakes cost a retransmission (200 ms to 1 s) each. The socket is kept here so
    // that bind() can widen the backlog.
    std::atomic<int>* listenFd = &impl_->listenFd;
    svr.set_socket_options([listenFd](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        listenFd->store(sock);
    });
    const std::size_t threads = config.threads;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

    // Every method goes to the router, which matches the raw target itself.
    const Router* router = &impl_->router;
    const auto handler = [router](const httplib::Request& req, httplib::Response& res) {
        const Reply reply = router->handle(requestOf(req));
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
    };
    svr.Get(".*", handler);
    svr.Put(".*", handler);
    svr.Post(".*", handler);
    svr.Delete(".*", handler);
    svr.Patch(".*", handler);
    svr.Options(".*", handler);
}

HttpServer::~HttpServer() {
    stop();
}

Result<int> HttpServer::bind() {
    auto& svr = impl_->server;
    const auto& cfg = impl_->config;
    if (cfg.listenPort == 0) {
        const int port = svr.bind_to_any_port(cfg.listenHost);
        if (port <= 0) {
            return Result<int>::failure("cannot bind " + cfg.listenHost + " to any port");
        }
        widenBacklog();
        return port;
    }
    if (!svr.bind_to_port(cfg.listenHost, cfg.listenPort)) {
        return Result<int>::failure("cannot bind " + cfg.listenHost + ":" +
                                    std::to_string(cfg.listenPort));
    }
    widenBacklog();
    return cfg.listenPort;
}

void HttpServer::widenBacklog() {
    // listen() again on a listening socket only changes its backlog.
    const int fd = impl_->listenFd.load();
    if (fd >= 0) {
        ::listen(fd, SOMAXCONN);
    }
}

bool HttpServer::serve() {
    return impl_->server.listen_after_bind();
}

void HttpServer::stop() {
    impl_->server.stop();
}

}  // namespace zel::server
