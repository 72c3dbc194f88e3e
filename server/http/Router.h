#pragma once
// The service's routes, free of any HTTP library: the transport reads a request into a Request,
// asks the Router for the Reply and writes it back. Only the raw request target is used, never a
// decoded path.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/ServerCore.h"

namespace zel::server {

struct Header {
    std::string name;
    std::string value;
};

// Which of the service's listeners a request came in on: the public one (the tokens' and the
// login servers' endpoints) or the admin one (/metrics and /healthz, for the operator's monitor
// and the balancer's health check: never on the public port).
enum class Listener { Public, Admin };

struct Request {
    std::string method;
    std::string target;           // the raw request target, as sent
    std::vector<Header> headers;  // in the order sent, repeats kept
    std::string body;
    std::string clientAddress;  // the peer of the connection (a proxy, behind one)
    Listener listener = Listener::Public;

    // The values of every header named `name` (compared without case), in order.
    std::vector<std::string_view> headerValues(std::string_view name) const;
};

// What answering a request touches, which decides where the engine runs it.
enum class Touches {
    Memory,    // nothing but the process: answered on the thread that read it
    Database,  // the database, and maybe more (the SMS gateway): on a database worker
    Store,     // the store and nothing else: where the store says (Store::execution())
};

// One endpoint of the service: one row of endpoints(), from which the router finds a request's
// endpoint, the metrics take its name and docs/zelserver.md's list is checked (RouterTest).
struct Endpoint {
    std::string_view method;  // "GET" also answers HEAD (the transport leaves out the body)
    std::string_view path;    // the raw path before any "?", exactly; or its start, with prefix
    bool prefix;
    std::string_view name;  // the endpoint's label in the metrics: never the target
    Touches touches;
    Reply (*answer)(ServerCore& core, const Request& request);
    // Where set, the answer through `done` as the store's asynchronous calls come back, for
    // Router::handleAsync.
    void (*answerAsync)(ServerCore& core, const Request& request,
                        std::function<void(Reply)> done) = nullptr;
    Listener listener = Listener::Public;  // the only one it is answered on; elsewhere 404
};

// Every endpoint, in the order a request is matched against them.
std::span<const Endpoint> endpoints();

class Router {
public:
    explicit Router(ServerCore& core) : core_(core) {}

    // The endpoint `request` is for, on the listener it came in on; nullptr for no endpoint
    // (answered 404).
    static const Endpoint* endpointOf(const Request& request);

    // What answering `request` touches: the database requests belong on the database workers
    // (or where the store says, for those that touch the store alone), the rest are answered
    // where they were read. A request for no endpoint touches nothing.
    static Touches touches(const Request& request);

    // The answer to `request`: 404 with the JSON error for anything that is no endpoint.
    Reply handle(const Request& request) const;

    // The same, given to `done`: as the store's asynchronous calls come back for an endpoint
    // that answers so (the verification, ServerCore::verifyAsync), before it returns for every
    // other request.
    void handleAsync(const Request& request, std::function<void(Reply)> done) const;

private:
    // Counts an answered request for `endpoint` (nullptr: none) in the metrics, timed from
    // `start`.
    void count(const Endpoint* endpoint, int status,
               std::chrono::steady_clock::time_point start) const;

    ServerCore& core_;
};

}  // namespace zel::server
