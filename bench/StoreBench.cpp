// The database work of one accepted POST /v2/Verify (read the binding and the phone's lockout,
// record the step) run by one thread straight on the SQLite store: the peer that
// bench/server-bench.sh sets the engine's verification rate on SQLite against. The first case
// (20,000 bindings in table order) is that peer; the others take the bindings in random order,
// each verification for another page of the table, with 10,000 and with a million of them, the
// store opened as the server opens it: a large table against a small one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "server/store/Store.h"

namespace {

using namespace zel::server;

std::string phoneOf(int n) {
    return std::to_string(19000000000LL + n);
}

// The bindings written in one transaction straight into the schema the store made.
bool seed(const std::string& file, int phones) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* insert = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO bindings (phone, secret, device, platform, model, "
                                 "version, bound_at, phone_key) VALUES (?1, '123456', 'bench', "
                                 "'bench', 'bench', '1', 0, ?1)",
                                 -1, &insert, nullptr) == SQLITE_OK;
    for (int n = 0; ok && n < phones; ++n) {
        const std::string phone = phoneOf(n);
        sqlite3_bind_text(insert, 1, phone.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
                            nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void BM_SqliteVerifyStatements(benchmark::State& state) {
    const int phones = static_cast<int>(state.range(0));
    const bool random = state.range(1) != 0;
    char pattern[] = "/tmp/zel-storebench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string file = std::string(dir) + "/bench.db";
    {
        auto made = openStore("sqlite:" + file, 1);  // the schema
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
    }
    if (!seed(file, phones)) {
        state.SkipWithError("cannot seed the bindings");
        return;
    }
    auto opened = openStore("sqlite:" + file, 4);
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    Store& store = *opened.value();
    std::vector<int> order(static_cast<std::size_t>(phones));
    std::iota(order.begin(), order.end(), 0);
    if (random) {
        std::shuffle(order.begin(), order.end(), std::mt19937(27));
    }
    std::int64_t step = 1;
    std::size_t i = 0;
    std::int64_t accepted = 0;
    for (auto _ : state) {
        const std::string phone = phoneOf(order[i]);
        const auto found = store.verifyState(phone, phone);
        benchmark::DoNotOptimize(found);
        const auto ok = store.acceptStep(phone, phone, step, 1797592800, {});
        accepted += ok && ok.value() ? 1 : 0;
        if (++i == order.size()) {
            i = 0;
            ++step;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted"] = static_cast<double>(accepted);
    opened.value().reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqliteVerifyStatements)
    ->ArgNames({"bindings", "random"})
    ->Args({20000, 0})
    ->Args({10000, 1})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()  // the work runs on the store's writer thread, this one waits
    ->MinTime(3.0);

}  // namespace
