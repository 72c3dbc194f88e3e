#include "server/HttpServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <string_view>

#include "server/RequestTarget.h"

namespace zel::server {

namespace {

void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
}

std::vector<std::string_view> headerValues(const httplib::Request& req, const char* name) {
    std::vector<std::string_view> values;
    const auto [first, last] = req.headers.equal_range(name);
    for (auto it = first; it != last; ++it) {
        values.emplace_back(it->second);
    }
    return values;
}

// The raw target's path must be exactly `path`: the library's routing matched a decoded copy.
bool rawPathIs(const httplib::Request& req, std::string_view path) {
    return splitTarget(req.target).first == path;
}

Reply notFound() {
    return Reply{404, "application/json", R"({"ok":false,"error":"not found"})"};
}
Reply notAscii() {
    return Reply{400, "application/json",
                 R"({"ok":false,"error":"request holds bytes outside printable ASCII"})"};
}

}  // namespace

struct HttpServer::Impl {
    Impl(ServerCore& c, const ServerConfig& cfg) : core(c), config(cfg) {}
    ServerCore& core;
    ServerConfig config;
    httplib::Server server;
    std::atomic<int> listenFd{-1};
};

HttpServer::HttpServer(ServerCore& core, const ServerConfig& config)
    : impl_(std::make_unique<Impl>(core, config)) {
    auto& svr = impl_->server;
    ServerCore* c = &core;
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

    // Every handler refuses a target with bytes outside printable ASCII first.
    auto guarded = [](auto handler) {
        return [handler](const httplib::Request& req, httplib::Response& res) {
            send(res, isPrintableAscii(req.target) ? handler(req) : notAscii());
        };
    };
    svr.Get("/UtcNow/", guarded([c](const httplib::Request& req) {
                return rawPathIs(req, "/UtcNow/") ? c->utcNow() : notFound();
            }));
    svr.Get("/help/default.html", guarded([c](const httplib::Request& req) {
                return rawPathIs(req, "/help/default.html") ? c->help() : notFound();
            }));
    svr.Get("/lookup", guarded([c](const httplib::Request& req) {
                return rawPathIs(req, "/lookup") ? c->lookup(req.target) : notFound();
            }));
    svr.Put(R"(/v2/Activation/.*)", guarded([c](const httplib::Request& req) {
                const std::string host = req.get_header_value("Host");
                SignedInput input{host, req.target, headerValues(req, "TimeStamp"),
                                  headerValues(req, "sign")};
                return c->activation(input, req.remote_addr);
            }));
    svr.Post("/v2/Verify", guarded([c](const httplib::Request& req) {
                 return rawPathIs(req, "/v2/Verify") ? c->verify(req.body) : notFound();
             }));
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
