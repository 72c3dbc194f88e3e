// The phone number's path form: what the client encrypts, the service decrypts to the same
// text, for any phone text the service accepts and under any key text; the rest is refused.
//
// Input: one byte n, then n % 48 bytes of key text (none: the default key), then the phone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "server/PhoneText.h"
#include "service/MavTools.h"

namespace {

// 1 to 64 bytes of well-formed UTF-8 holding no C0 or C1 control character and no DEL.
bool isAcceptedPhone(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (b >= 0x80) {
            if ((b & 0xE0) == 0xC0) {
                extra = 1;
            } else if ((b & 0xF0) == 0xE0) {
                extra = 2;
            } else if ((b & 0xF8) == 0xF0) {
                extra = 3;
            } else {
                return false;
            }
        }
        if (extra >= text.size() - i) {
            return false;
        }
        std::uint32_t cp = extra == 0 ? b : b & (0x3Fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3Fu);
        }
        const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 ||
            (cp >= 0x7F && cp < 0xA0)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t keyLength = std::min<std::size_t>(data[0] % 48, size - 1);
    zel::Settings settings;
    if (keyLength > 0) {
        settings.phoneCipherKey = std::string(input.substr(1, keyLength));
    }
    const std::string phone(input.substr(1 + keyLength));

    zel::Platform replacement = zel::platform();
    replacement.settings = &settings;
    zel::ScopedPlatform scoped(replacement);

    const auto pathForm = zel::MavTools::ComputePhoneNumberAes(phone);
    ZEL_FUZZ_CHECK(pathForm.has_value());
    // The path form travels in a URL path unescaped: no "+", "/", "=" is the only padding.
    for (const char c : *pathForm) {
        ZEL_FUZZ_CHECK(c != '+' && c != '/' && c != '?' && c != '#' && c != '%' && c != ' ');
    }
    const auto decoded =
        zel::server::decodePhonePath(*pathForm, settings.phoneCipherKey, settings.phoneCipherIv);
    if (isAcceptedPhone(phone)) {
        ZEL_FUZZ_CHECK(decoded && decoded.value() == phone);
    } else {
        ZEL_FUZZ_CHECK(!decoded);
    }
    return 0;
}
