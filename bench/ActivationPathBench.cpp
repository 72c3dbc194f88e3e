// An unauthenticated activation for a phone with no live code, for a bound phone beside its peer,
// the same request for a phone never bound, in one run: the service must take one path for both
// (the binding looked up, a secret opened and its code computed, a decoy's for the unbound
// phone), so the two times must not differ by more than the run's noise. Before, the bound phone
// cost 5.5 to 7 us more (its secret opened, three codes computed), enough to tell the two apart.
// The whole request is timed (signature, replay cache, phone row, binding lookup), on SQLite in
// a temporary folder. Compare the pair in one run, each pinned to one CPU:
//   taskset -c 3 ./ActivationPathBench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/Crypto.h"
#include "platform/Settings.h"
#include "server/ServerCore.h"
#include "tests/support/FakeClock.h"
#include "wire/Signing.h"
#include "wire/TokenCodeMath.h"

namespace {

using namespace zel;
using namespace zel::server;

constexpr double kStart = 1797592800.0;
const std::string kHost = "127.0.0.1:8080";
const std::string kBound = "13812345678";
const std::string kUnbound = "13900000000";

class LastCode final : public SmsGateway {
public:
    const char* name() const override { return "bench"; }
    Status send(const SmsMessage& message) override {
        code = message.code;
        return Status::success();
    }
    std::string code;
};

std::string pathForm(const std::string& phone, const Settings& settings) {
    const auto cipher =
        crypto::aes256CbcEncrypt(crypto::bytesOf(settings.phoneCipherKey),
                                 crypto::bytesOf(settings.phoneCipherIv), crypto::bytesOf(phone));
    std::string text = crypto::base64Encode(*cipher);
    std::replace(text.begin(), text.end(), '+', '$');
    std::replace(text.begin(), text.end(), '/', '-');
    return text;
}

Reply signedPut(ServerCore& core, const Settings& settings, const std::string& target, double now) {
    const auto signature = signRequest("http://" + kHost + target, now, 0, settings.signingPrefix);
    return core.activation(SignedInput{{kHost}, target, {signature.timestamp}, {signature.sign}},
                           "10.0.0.1");
}

void BM_ActivationWithoutLiveCode(benchmark::State& state, bool bound) {
    char pattern[] = "/tmp/zel-activationbench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    Settings settings;
    auto config = loadServerConfig(settings, dir);
    auto store = openStore(std::string("sqlite:") + dir + "/bench.db", 4);
    if (!config || !store) {
        state.SkipWithError("no configuration or store");
        return;
    }
    FakeClock clock(kStart);
    LastCode gateway;
    {
        ServerCore core(config.value(), settings, *store.value(), gateway, clock);
        SecretBox::Key key{};
        key.fill(0x5a);
        core.sealSecretsWith(SecretBox(key));
        // Only kBound is bound; neither phone has a live code while they are probed.
        signedPut(core, settings, "/v2/Activation/" + pathForm(kBound, settings), clock.now());
        const auto step = stepCount<std::int64_t>(clock.now(), 0, settings.tokenEpoch);
        const std::string code = tokenCodeForStep(makeTokenSeed(kBound, gateway.code),
                                                  static_cast<std::uint64_t>(step - 1));
        const std::string target = "/v2/Activation/" + pathForm(kBound, settings) + "," + code +
                                   "/?device=ios&platform=ios&model=bench&version=1";
        if (signedPut(core, settings, target, clock.now()).status != 200) {
            state.SkipWithError("the phone did not bind");
        } else {
            const std::string phone = bound ? kBound : kUnbound;
            const std::string probe = "/v2/Activation/" + pathForm(phone, settings) +
                                      ",123456/?device=ios&platform=ios&model=bench&version=1";
            std::int64_t refused = 0;
            for (auto _ : state) {
                clock.advance(1);  // a new signature each time, as a prober's would be
                refused += signedPut(core, settings, probe, clock.now()).status == 403 ? 1 : 0;
            }
            state.counters["refused"] = static_cast<double>(refused);
            state.SetItemsProcessed(state.iterations());
        }
    }
    store.value().reset();
    std::filesystem::remove_all(dir);
}

BENCHMARK_CAPTURE(BM_ActivationWithoutLiveCode, Bound, true);
BENCHMARK_CAPTURE(BM_ActivationWithoutLiveCode, Unbound, false);

}  // namespace
