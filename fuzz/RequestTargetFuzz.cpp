// The service's reading of a raw request target: any bytes give a parsed activation target or
// an error, and what parses keeps the shapes the endpoints rely on. The encrypted phone of a
// parsed target goes on through the phone decoding and its log mask.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "platform/Settings.h"
#include "server/PhoneText.h"
#include "server/RequestTarget.h"

namespace {

bool hasControl(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    (void)zel::server::isPrintableAscii(target);
    const auto [path, query] = zel::server::splitTarget(target);
    ZEL_FUZZ_CHECK(path.size() + query.size() <= target.size());
    (void)zel::server::percentDecode(path);
    (void)zel::server::parseQuery(query);
    (void)zel::server::queryValue(target, "id");
    (void)zel::server::queryValue(target, "");

    const auto parsed = zel::server::parseActivationTarget(target);
    if (!parsed) {
        return 0;
    }
    const zel::server::ActivationTarget& t = parsed.value();
    ZEL_FUZZ_CHECK(!t.encryptedPhone.empty());
    if (t.kind == zel::server::ActivationKind::Activation) {
        ZEL_FUZZ_CHECK(t.code.size() == 6);
        for (const char c : t.code) {
            ZEL_FUZZ_CHECK(c >= '0' && c <= '9');
        }
    } else {
        ZEL_FUZZ_CHECK(t.code.empty());
    }
    for (const std::string* field : {&t.device, &t.platform, &t.model, &t.version}) {
        ZEL_FUZZ_CHECK(field->size() <= 128 && !hasControl(*field));
    }
    const zel::Settings settings;
    const auto phone = zel::server::decodePhonePath(t.encryptedPhone, settings.phoneCipherKey,
                                                    settings.phoneCipherIv);
    if (phone) {
        const std::string masked = zel::server::maskPhone(phone.value());
        ZEL_FUZZ_CHECK(masked.size() <= phone.value().size() + 4);
    }
    return 0;
}
