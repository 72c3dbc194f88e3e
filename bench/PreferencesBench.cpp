// What reading preferences.json on every get costs (no cache, so the command line and the app
// always see each other's writes), and what one durable write costs.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/Preferences.h"

namespace {

std::filesystem::path freshFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelbench-XXXXXX").string();
    return mkdtemp(pattern.data());
}

void BM_PreferencesGetString(benchmark::State& state) {
    auto folder = freshFolder();
    zel::JsonFilePreferences prefs(folder / "preferences.json");
    (void)prefs.setString("sn", "13800138000");
    (void)prefs.setInteger("time", -7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(prefs.getString("sn"));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PreferencesGetString);

void BM_PreferencesSetInteger(benchmark::State& state) {
    auto folder = freshFolder();
    zel::JsonFilePreferences prefs(folder / "preferences.json");
    std::int64_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(prefs.setInteger("time", value++).ok());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PreferencesSetInteger)->Unit(benchmark::kMicrosecond);

}  // namespace
