// What pam_zeltoken reads from others: the service's answer (its status from the first byte,
// the body from the rest), the user name and the module's arguments. Only a 200 whose body is a
// JSON object with "ok": true may be accepted; no input crashes, and a log text stays one line.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "pam/Config.h"
#include "pam/Verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::pam;
    if (size == 0) {
        return 0;
    }
    static constexpr long kStatuses[] = {200, 400, 401, 404, 423, 500, 503, 302, 204, 0};
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Verdict verdict = verdictOf(status, rest);
    if (verdict == Verdict::Accepted) {
        const auto json = nlohmann::json::parse(rest, nullptr, false);
        ZEL_FUZZ_CHECK(status == 200 && json.is_object() && json.contains("ok") &&
                       json["ok"] == true);
    }

    const std::string shown = forLog(rest);
    for (const char c : shown) {
        ZEL_FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    }
    if (isAccountName(rest)) {
        const auto body = nlohmann::json::parse(verifyBody(rest, "123456"), nullptr, false);
        ZEL_FUZZ_CHECK(body.is_object() && body["user"] == rest && body.size() == 2);
    }

    // The arguments: the rest split at zero bytes.
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '\0') {
            words.emplace_back(rest.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<const char*> args;
    for (const std::string& word : words) {
        args.push_back(word.c_str());
    }
    const ConfigResult parsed = parseConfig(args, (data[0] & 0x80) != 0);
    ZEL_FUZZ_CHECK(parsed.config.has_value() == parsed.error.empty());
    if (parsed.config) {
        const std::string& url = parsed.config->verifyUrl;
        ZEL_FUZZ_CHECK((url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) &&
                       url.size() > 10 && url.compare(url.size() - 10, 10, "/v2/Verify") == 0);
        ZEL_FUZZ_CHECK(!parsed.config->keyFile.empty());
        ZEL_FUZZ_CHECK(parsed.config->timeout.count() >= 1 &&
                       parsed.config->timeout <= kMaxTimeout);
    }
    return 0;
}
