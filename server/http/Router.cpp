#include "server/http/Router.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "server/RequestTarget.h"
#include "server/TrustedProxies.h"

namespace zel::server {

namespace {

// The endpoints' answers: each hands the core what its endpoint reads of the request.
Reply utcNow(ServerCore& core, const Request&) {
    return core.utcNow();
}

Reply help(ServerCore& core, const Request&) {
    return core.help();
}

Reply lookup(ServerCore& core, const Request& request) {
    return core.lookup(request.target);
}

Reply metrics(ServerCore& core, const Request&) {
    return core.metrics();
}

Reply healthz(ServerCore& core, const Request&) {
    return core.healthz();
}

Reply activation(ServerCore& core, const Request& request) {
    // Behind a TLS terminator the client's scheme and address come from its headers.
    const RequestOrigin origin = requestOrigin(core.config().trustedProxies, request.clientAddress,
                                               request.headerValues("X-Forwarded-For"),
                                               request.headerValues("X-Forwarded-Proto"));
    // Every Host header goes to the check, which refuses a repeated one.
    const SignedInput input{request.headerValues("Host"), request.target,
                            request.headerValues("TimeStamp"), request.headerValues("sign"),
                            origin.scheme};
    return core.activation(input, origin.clientAddress);
}

// The client's address as the audit trail records it: behind a trusted proxy, its header's.
std::string clientOf(ServerCore& core, const Request& request) {
    if (core.config().trustedProxies.empty()) {
        return std::string(request.clientAddress);
    }
    return requestOrigin(core.config().trustedProxies, request.clientAddress,
                         request.headerValues("X-Forwarded-For"), {})
        .clientAddress;
}

Reply verify(ServerCore& core, const Request& request) {
    return core.verify(request.headerValues("Authorization"), request.body,
                       clientOf(core, request));
}

void verifyAsync(ServerCore& core, const Request& request, std::function<void(Reply)> done) {
    core.verifyAsync(request.headerValues("Authorization"), request.body, clientOf(core, request),
                     std::move(done));
}

// One row per endpoint: method, path, whether the path is a prefix, the name in the metrics,
// what it touches, its answer (and its answer through a callback). A request takes the first
// row it matches; the time request, the most frequent, comes first.
constexpr std::array kEndpoints = {
    Endpoint{"GET", "/UtcNow/", false, "utcnow", Touches::Memory, utcNow},
    Endpoint{"GET", "/help/default.html", false, "help", Touches::Memory, help},
    Endpoint{"GET", "/lookup", false, "lookup", Touches::Memory, lookup},
    Endpoint{"GET", "/metrics", false, "metrics", Touches::Memory, metrics, nullptr,
             Listener::Admin},
    Endpoint{"GET", "/healthz", false, "healthz", Touches::Database, healthz, nullptr,
             Listener::Admin},
    Endpoint{"PUT", kActivationPrefix, true, "activation", Touches::Database, activation},
    Endpoint{"POST", "/v2/Verify", false, "verify", Touches::Store, verify, verifyAsync},
};

// Whether `text` starts with, or is, the N bytes of `constant`: with N fixed at compile time,
// a length check and a compare of a few machine words, no call.
template <std::size_t N>
bool startsWith(std::string_view text, const char* constant) {
    return text.size() >= N && std::memcmp(text.data(), constant, N) == 0;
}
template <std::size_t N>
bool is(std::string_view text, const char* constant) {
    return text.size() == N && std::memcmp(text.data(), constant, N) == 0;
}

// Whether a request of `method` (`isGet`: GET or HEAD, as HEAD is answered as GET and the
// transport leaves out the body) for `path` is for row I: the row's texts are constants here,
// so this is what a hand-written chain of ifs on literals would be.
template <std::size_t I>
bool matches(std::string_view method, bool isGet, std::string_view path, Listener listener) {
    constexpr std::string_view rowMethod = kEndpoints[I].method;
    constexpr std::string_view rowPath = kEndpoints[I].path;
    if (listener != kEndpoints[I].listener) {
        return false;
    }
    if constexpr (rowMethod == "GET") {
        if (!isGet) {
            return false;
        }
    } else if (!is<rowMethod.size()>(method, rowMethod.data())) {
        return false;
    }
    if constexpr (kEndpoints[I].prefix) {
        return startsWith<rowPath.size()>(path, rowPath.data());
    } else {
        return is<rowPath.size()>(path, rowPath.data());
    }
}

// The first row a request of `method` for `path` is for, tried in the table's order; nullptr
// for none.
template <std::size_t... I>
const Endpoint* firstMatch(std::string_view method, std::string_view path, Listener listener,
                           std::index_sequence<I...>) {
    const bool isGet = is<3>(method, "GET") || is<4>(method, "HEAD");
    const Endpoint* found = nullptr;
    static_cast<void>((
        (matches<I>(method, isGet, path, listener) && (found = &kEndpoints[I]) != nullptr) || ...));
    return found;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

Reply notFound() {
    return Reply{404, "application/json", R"({"ok":false,"error":"not found"})"};
}

Reply notAscii() {
    return Reply{400, "application/json",
                 R"({"ok":false,"error":"request holds bytes outside printable ASCII"})"};
}

}  // namespace

std::span<const Endpoint> endpoints() {
    return kEndpoints;
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& header : headers) {
        if (equalsNoCase(header.name, name)) {
            values.emplace_back(header.value);
        }
    }
    return values;
}

const Endpoint* Router::endpointOf(const Request& request) {
    const std::string_view path = splitTarget(request.target).first;
    return firstMatch(request.method, path, request.listener,
                      std::make_index_sequence<kEndpoints.size()>());
}

Touches Router::touches(const Request& request) {
    const Endpoint* endpoint = endpointOf(request);
    return endpoint == nullptr ? Touches::Memory : endpoint->touches;
}

Reply Router::handle(const Request& request) const {
    const auto start = std::chrono::steady_clock::now();
    const Endpoint* endpoint = endpointOf(request);
    Reply reply = endpoint == nullptr                 ? notFound()
                  : !isPrintableAscii(request.target) ? notAscii()
                                                      : endpoint->answer(core_, request);
    count(endpoint, reply.status, start);
    return reply;
}

void Router::count(const Endpoint* endpoint, int status,
                   std::chrono::steady_clock::time_point start) const {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    core_.counters().request(endpoint == nullptr ? "none" : endpoint->name, status, took.count());
}

void Router::handleAsync(const Request& request, std::function<void(Reply)> done) const {
    const auto start = std::chrono::steady_clock::now();
    const Endpoint* endpoint = endpointOf(request);
    if (endpoint == nullptr || endpoint->answerAsync == nullptr ||
        !isPrintableAscii(request.target)) {
        done(handle(request));
        return;
    }
    endpoint->answerAsync(core_, request,
                          [this, endpoint, start, done = std::move(done)](Reply reply) {
                              count(endpoint, reply.status, start);
                              done(std::move(reply));
                          });
}

}  // namespace zel::server
