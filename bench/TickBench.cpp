// One tick of the password screen (its timer's action on the main thread: the countdown and the
// code from the cached binding), with preferences.json of 39 bytes and of about 1 MB beside it.
// The tick reads no file, so the size must not matter. Goal: at most 5 us either way.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/CredentialStore.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "screens/ZelPassViewController.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FixedDevice.h"
#include "tests/support/HeadlessFace.h"

namespace {

namespace fs = std::filesystem;

void BM_PassScreenTick(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "zeltick-XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    {
        const std::string head = R"({"sn":"13800138000","time":7)";
        const auto size = static_cast<std::size_t>(state.range(0));
        std::string pad;
        if (size >= head.size() + 10) {
            pad = R"(,"pad":")" + std::string(size - head.size() - 10, 'x') + "\"";
        }
        std::ofstream(folder / "preferences.json") << head << pad << "}";
        std::ofstream(folder / "credentials.json") << R"({"secr":"123456"})";
    }
    state.counters["preferences_bytes"] =
        static_cast<double>(fs::file_size(folder / "preferences.json"));

    zel::FakeClock clock(1766059200.0);
    zel::Settings settings;
    settings.serviceHost = "127.0.0.1:9";
    zel::JsonFilePreferences prefs(folder / "preferences.json");
    zel::FileCredentialStore creds(folder / "credentials.json");
    zel::FixedDevice device({"Bench", "12"});
    zel::Platform p;
    p.clock = &clock;
    p.settings = &settings;
    p.preferences = &prefs;
    p.credentials = &creds;
    p.device = &device;
    const zel::ScopedPlatform installed(p);
    {
        zel::ui::HeadlessFace face(clock);
        auto screen = std::make_shared<zel::ZelPassViewController>();
        zel::ZelPassViewController* pass = screen.get();
        pass->loadViewIfNeeded();
        if (pass->lblPass->text() == zel::ZelPassViewController::updatePass("------")) {
            state.SkipWithError("the binding was not read");
        }
        for (auto _ : state) {
            face.runLoop.runFor(1.0);  // one tick: the timer fires once
            benchmark::DoNotOptimize(pass->lblPass->text());
        }
        screen.reset();
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_PassScreenTick)->Arg(39)->Arg(1000000);

}  // namespace
