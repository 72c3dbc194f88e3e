// The time answer: any bytes either parse to an instant that formats back to exactly the same
// text, or are refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "wire/ServerTime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto seconds = zel::parseUtcTimestamp(text);
    if (seconds) {
        ZEL_FUZZ_CHECK(zel::formatUtcTimestamp(*seconds) == text);
        // The calibration arithmetic over the parsed instant stays defined for any phone time.
        (void)zel::clockOffsetFrom(*seconds, 0.0);
        (void)zel::clockOffsetFrom(*seconds, 1.8e19);
        (void)zel::clockOffsetFrom(*seconds, -1.8e19);
    }
    return 0;
}
