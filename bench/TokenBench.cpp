// The cost of a code: one derivation alone, and one password screen tick's worth of work
// (token store reads from the files of a token home, then the code).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Clock.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "wire/HOTP.h"

namespace {

constexpr std::int64_t kEpoch = 1262304000;
// Carries the same phone number and code that BM_TickDerivation puts in its store.
const std::string kSeed = "sn=13800138000&secret_key=482913";

void BM_TokenCodeAt(benchmark::State& state) {
    double now = 1742304000.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zel::tokenCodeAt(kSeed, 0, now, kEpoch));
        // Moves the time on by one second per pass, so the derivation is not repeated for a single
        // instant.
        now += 1.0;
    }
}
BENCHMARK(BM_TokenCodeAt);

void BM_HotpComputePassword(benchmark::State& state) {
    const zel::crypto::Sha1Digest key = zel::tokenKey(kSeed);
    zel::UWord counter = 8000000;
    for (auto _ : state) {
        // A new object and a fresh copy of the key bytes are made on each pass, so their cost is
        // in the timing; only tokenKey is left out.
        auto hotp =
            zel::HOTP::hotpWithKey(zel::crypto::Bytes(key.begin(), key.end()), counter++, 6);
        hotp->computePassword();
        benchmark::DoNotOptimize(hotp->dec());
    }
}
BENCHMARK(BM_HotpComputePassword);

// A token home in a fresh temporary folder, removed at the end.
class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelbench-XXXXXX").string();
        // mkdtemp overwrites the trailing X characters in place, so it gets a writable copy with a
        // terminating zero. If it fails, path_ stays empty, and users must check for that.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
    }
    ~TempHome() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, perhaps while the other is still using
    // it.
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void BM_TickDerivation(benchmark::State& state) {
    // Declared before the preferences and credentials so that it is destroyed after them.
    TempHome home;
    if (home.path().empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    zel::JsonFilePreferences prefs(home.path() / "preferences.json");
    zel::FileCredentialStore creds(home.path() / "credentials.json");
    zel::TokenStore store(prefs, creds);
    // The store is filled before the loop, so these writes are not timed.
    store.setBoundPhone("13800138000");
    store.setVerificationCode("482913");
    store.setClockOffset(-7);
    const zel::SystemClock clock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zel::currentTokenCode(store, clock, kEpoch));
    }
}
BENCHMARK(BM_TickDerivation);

}  // namespace
