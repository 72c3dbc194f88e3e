#pragma once
// A PostgreSQL connection that the database ended while it sat idle (a restart, an operator's
// pg_terminate_backend) has the server's last message, or the end of the stream, waiting on its
// socket; an idle connection that listens for nothing is otherwise silent. Such a connection is
// dropped before use: nothing was sent on it, so the work goes on a fresh one.
#include <poll.h>

namespace zel::server {

inline bool pgEndedWhileIdle(int socket) {
    pollfd ready{socket, POLLIN, 0};
    return socket < 0 || ::poll(&ready, 1, 0) != 0;
}

}  // namespace zel::server
