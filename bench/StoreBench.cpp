// The database work of one accepted POST /v2/Verify (read the binding and the phone's lockout,
// record the step) run by one thread straight on the SQLite store: the peer that
// bench/server-bench.sh sets the engine's verification rate on SQLite against.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/store/Store.h"

namespace {

using namespace zel::server;

constexpr int kPhones = 20000;

std::string phoneOf(int n) {
    return std::to_string(19000000000LL + n);
}

void BM_SqliteVerifyStatements(benchmark::State& state) {
    char pattern[] = "/tmp/zel-storebench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string file = std::string(dir) + "/bench.db";
    auto opened = openStore("sqlite:" + file, 4);
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    Store& store = *opened.value();
    for (int n = 0; n < kPhones; ++n) {
        const std::string phone = phoneOf(n);
        (void)store.updatePhone(phone, "", 0, [&](PhoneTxn& txn) {
            txn.bind = Binding{phone, "123456", "bench", "bench", "bench", "1", 0, std::nullopt};
            return true;
        });
    }
    std::int64_t step = 1;
    int n = 0;
    std::int64_t accepted = 0;
    for (auto _ : state) {
        const std::string phone = phoneOf(n);
        const auto found = store.verifyState(phone, phone);
        benchmark::DoNotOptimize(found);
        const auto ok = store.acceptStep(phone, phone, step, 1797592800, {});
        accepted += ok && ok.value() ? 1 : 0;
        if (++n == kPhones) {
            n = 0;
            ++step;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted"] = static_cast<double>(accepted);
    opened.value().reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqliteVerifyStatements)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
