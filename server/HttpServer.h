#pragma once
// The HTTP transport of the reference service (the one translation unit that includes the HTTP
// library's server). Handlers read the raw request target, never the library's decoded path.
#include <memory>
#include <string>

#include "platform/Result.h"
#include "server/ServerConfig.h"
#include "server/ServerCore.h"

namespace zel::server {

class HttpServer {
public:
    HttpServer(ServerCore& core, const ServerConfig& config);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listen address; port 0 takes any free port. Gives the port bound.
    Result<int> bind();
    // Serves until stop(); false when the listening socket failed.
    bool serve();
    // Safe from any thread, also before serve() has started.
    void stop();

private:
    void widenBacklog();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::server
