#include "server/http/Router.h"

#include <algorithm>
#include <chrono>

#include "server/RequestTarget.h"
#include "server/TrustedProxies.h"

namespace zel::server {

namespace {

enum class Route { None, UtcNow, Help, Lookup, Activation, Verify, Metrics, Healthz };

// The endpoint's name in the metrics: a fixed text per route, never the target.
std::string_view endpointOf(Route route) {
    switch (route) {
        case Route::UtcNow:
            return "utcnow";
        case Route::Help:
            return "help";
        case Route::Lookup:
            return "lookup";
        case Route::Activation:
            return "activation";
        case Route::Verify:
            return "verify";
        case Route::Metrics:
            return "metrics";
        case Route::Healthz:
            return "healthz";
        case Route::None:
            break;
    }
    return "none";
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// HEAD is answered as GET; the transport leaves out the body.
bool isGet(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

Route routeOf(const Request& request) {
    const std::string_view path = splitTarget(request.target).first;
    if (isGet(request.method)) {
        if (path == "/UtcNow/") {
            return Route::UtcNow;
        }
        if (path == "/help/default.html") {
            return Route::Help;
        }
        if (path == "/lookup") {
            return Route::Lookup;
        }
        if (path == "/metrics") {
            return Route::Metrics;
        }
        if (path == "/healthz") {
            return Route::Healthz;
        }
    } else if (request.method == "PUT") {
        if (path.substr(0, kActivationPrefix.size()) == kActivationPrefix) {
            return Route::Activation;
        }
    } else if (request.method == "POST") {
        if (path == "/v2/Verify") {
            return Route::Verify;
        }
    }
    return Route::None;
}

Reply notFound() {
    return Reply{404, "application/json", R"({"ok":false,"error":"not found"})"};
}

Reply notAscii() {
    return Reply{400, "application/json",
                 R"({"ok":false,"error":"request holds bytes outside printable ASCII"})"};
}

}  // namespace

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& header : headers) {
        if (equalsNoCase(header.name, name)) {
            values.emplace_back(header.value);
        }
    }
    return values;
}

bool Router::needsDatabase(const Request& request) {
    const Route route = routeOf(request);
    return route == Route::Activation || route == Route::Verify || route == Route::Healthz;
}

bool Router::onlyStore(const Request& request) {
    return routeOf(request) == Route::Verify;
}

Reply Router::handle(const Request& request) const {
    const auto start = std::chrono::steady_clock::now();
    const Route route = routeOf(request);
    Reply reply = answer(request, static_cast<int>(route));
    count(static_cast<int>(route), reply.status, start);
    return reply;
}

void Router::count(int route, int status, std::chrono::steady_clock::time_point start) const {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    core_.counters().request(endpointOf(static_cast<Route>(route)), status, took.count());
}

void Router::handleAsync(const Request& request, std::function<void(Reply)> done) const {
    const auto start = std::chrono::steady_clock::now();
    if (routeOf(request) != Route::Verify || !isPrintableAscii(request.target)) {
        done(handle(request));
        return;
    }
    core_.verifyAsync(request.headerValues("Authorization"), request.body,
                      [this, start, done = std::move(done)](Reply reply) {
                          count(static_cast<int>(Route::Verify), reply.status, start);
                          done(std::move(reply));
                      });
}

Reply Router::answer(const Request& request, int routeNumber) const {
    const auto route = static_cast<Route>(routeNumber);
    if (route == Route::None) {
        return notFound();
    }
    if (!isPrintableAscii(request.target)) {
        return notAscii();
    }
    switch (route) {
        case Route::UtcNow:
            return core_.utcNow();
        case Route::Help:
            return core_.help();
        case Route::Lookup:
            return core_.lookup(request.target);
        case Route::Activation: {
            // Behind a TLS terminator the client's scheme and address come from its headers.
            const RequestOrigin origin = requestOrigin(
                core_.config().trustedProxies, request.clientAddress,
                request.headerValues("X-Forwarded-For"), request.headerValues("X-Forwarded-Proto"));
            // Every Host header goes to the check, which refuses a repeated one.
            const SignedInput input{request.headerValues("Host"), request.target,
                                    request.headerValues("TimeStamp"), request.headerValues("sign"),
                                    origin.scheme};
            return core_.activation(input, origin.clientAddress);
        }
        case Route::Verify:
            return core_.verify(request.headerValues("Authorization"), request.body);
        case Route::Metrics:
            return core_.metrics();
        case Route::Healthz:
            return core_.healthz();
        case Route::None:
            break;
    }
    return notFound();
}

}  // namespace zel::server
