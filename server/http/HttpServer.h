#pragma once
// The HTTP/1.1 engine of the reference service, on Asio and Beast's parser: I/O threads (one
// per CPU of the process's affinity mask by default) each run an event loop over their connections;
// the requests that need the database go to a bounded pool of workers (or straight to the store's
// own thread where it has one), the rest are answered on the I/O thread.
// Every bound of ServerConfig (header deadline and size, idle time, body size, open connections,
// queued requests) is enforced here, each refusal with the JSON error.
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

    // Binds the listen address and the admin listener's (admin_listen); port 0 takes any free
    // port. Gives the listen port bound.
    Result<int> bind();
    // The admin listener's port, once bound (0 before).
    int adminPort() const;
    // Serves until stop(); false when nothing was bound.
    bool serve();
    // Stops accepting, closes the idle connections, lets the requests in flight be answered
    // (within shutdown_grace_ms) and then makes serve() return. Safe from any thread, also
    // before serve() has started.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::server
