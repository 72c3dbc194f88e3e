#pragma once
// The service's routes, free of any HTTP library: the transport reads a request into a Request,
// asks the Router for the Reply and writes it back. Only the raw request target is used, never a
// decoded path.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/ServerCore.h"

namespace zel::server {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string target;           // the raw request target, as sent
    std::vector<Header> headers;  // in the order sent, repeats kept
    std::string body;
    std::string clientAddress;  // the peer of the connection (a proxy, behind one)

    // The values of every header named `name` (compared without case), in order.
    std::vector<std::string_view> headerValues(std::string_view name) const;
};

class Router {
public:
    explicit Router(ServerCore& core) : core_(core) {}

    // True when answering `request` reads or writes the database: such requests belong on the
    // database workers, the rest are answered where they were read.
    static bool needsDatabase(const Request& request);

    // True for the database requests that touch nothing but the store (no gateway, no other
    // network): they may run on the store's own writer thread.
    static bool onlyStore(const Request& request);

    // The answer to `request`: 404 with the JSON error for anything that is no route.
    Reply handle(const Request& request) const;

    // The same, given to `done`: a verification as the store's asynchronous calls come back
    // (ServerCore::verifyAsync), every other request before it returns.
    void handleAsync(const Request& request, std::function<void(Reply)> done) const;

private:
    Reply answer(const Request& request, int route) const;
    // Counts an answered request of `route` in the metrics, timed from `start`.
    void count(int route, int status, std::chrono::steady_clock::time_point start) const;

    ServerCore& core_;
};

}  // namespace zel::server
