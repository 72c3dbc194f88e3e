// The store's lookup answer: any body gives a version text or nothing, and a version only comes
// from a body that is a JSON object.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "wire/UpdateCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto version = zel::storeVersionFromLookup(body);
    if (version) {
        const auto parsed = nlohmann::json::parse(body, nullptr, false);
        ZEL_FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object());
    }
    (void)zel::isOtherVersion(zel::localVersion(), version);
    return 0;
}
