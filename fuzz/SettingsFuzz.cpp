// The settings file: any text parses or is refused with a line; what parses holds values of the
// shapes the rest of the system relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "fuzz/FuzzCheck.h"
#include "platform/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto settings = zel::Settings::parse(text);
    if (!settings) {
        ZEL_FUZZ_CHECK(!settings.error().empty());
        return 0;
    }
    const zel::Settings& s = settings.value();
    ZEL_FUZZ_CHECK(s.phoneCipherKey.size() == 32);
    ZEL_FUZZ_CHECK(s.phoneCipherIv.size() == 16);
    ZEL_FUZZ_CHECK(s.signingPrefix.size() == 9);
    ZEL_FUZZ_CHECK(s.httpTimeoutMs > 0 && s.storeLookupTimeoutMs > 0 && s.credentialTimeoutMs > 0);
    ZEL_FUZZ_CHECK(!s.serviceHostName().empty());
    // The origins begin every URL that is signed: one known scheme, then the host alone.
    for (const auto& [scheme, host] :
         {std::pair{s.serviceScheme, s.serviceHost}, std::pair{s.storeScheme, s.storeHost}}) {
        ZEL_FUZZ_CHECK(scheme == "http" || scheme == "https");
        ZEL_FUZZ_CHECK(!host.empty() && host.find_first_of("/?#@") == std::string::npos);
    }
    ZEL_FUZZ_CHECK(s.caFile.empty() || s.caFile.front() == '/');
    for (const auto& [key, value] : s.raw) {
        ZEL_FUZZ_CHECK(s.get(key) == value);
        (void)s.getInt(key, 0);
    }
    return 0;
}
