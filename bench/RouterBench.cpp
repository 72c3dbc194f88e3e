// The router's lookup of a request's endpoint in its table beside its peer, a hand-written chain
// of ifs on the same literals (the router's shape before the table): the lookup runs for every
// request, the time request at some 580k a second, so the table must cost no more than the
// chain. Compare each pair's times in one run: ./RouterBench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <string_view>

#include "server/RequestTarget.h"
#include "server/http/Router.h"

namespace {

using namespace zel::server;

enum class Route { None, UtcNow, Help, Lookup, Activation, Verify, Metrics, Healthz };

// The peer, kept out of line as the table's lookup is.
[[gnu::noinline]] Route ifChain(const Request& request) {
    const std::string_view path = splitTarget(request.target).first;
    const std::string_view method = request.method;
    if (method == "GET" || method == "HEAD") {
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
    } else if (method == "PUT") {
        if (path.starts_with(kActivationPrefix)) {
            return Route::Activation;
        }
    } else if (method == "POST") {
        if (path == "/v2/Verify") {
            return Route::Verify;
        }
    }
    return Route::None;
}

Request request(const char* method, const char* target) {
    return Request{method, target, {}, "", ""};
}

// The first row, the last row, a prefix row and no row.
const Request kUtcNow = request("GET", "/UtcNow/");
const Request kVerify = request("POST", "/v2/Verify");
const Request kActivation = request("PUT", "/v2/Activation/abcdefgh,123456/?device=ios");
const Request kNowhere = request("GET", "/nowhere/at/all");

void BM_Table(benchmark::State& state, const Request* of) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Router::endpointOf(*of));
    }
}

void BM_IfChain(benchmark::State& state, const Request* of) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ifChain(*of));
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Table, utcnow, &kUtcNow);
BENCHMARK_CAPTURE(BM_IfChain, utcnow, &kUtcNow);
BENCHMARK_CAPTURE(BM_Table, verify, &kVerify);
BENCHMARK_CAPTURE(BM_IfChain, verify, &kVerify);
BENCHMARK_CAPTURE(BM_Table, activation, &kActivation);
BENCHMARK_CAPTURE(BM_IfChain, activation, &kActivation);
BENCHMARK_CAPTURE(BM_Table, none, &kNowhere);
BENCHMARK_CAPTURE(BM_IfChain, none, &kNowhere);
