// PUT /v2/Activation/... signed correctly over any target: an answer of one of the endpoint's
// statuses, never a crash or a storage failure.
//
// Input: a first byte that picks the form. Even: the rest is the whole target. Odd: the rest is
// "<phone>\n<tail>", sent as "/v2/Activation/" + the phone's path form + tail, so that the
// phone decodes and the code, the query and the store are reached.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "fuzz/ServerFixture.h"
#include "platform/Platform.h"
#include "service/MavTools.h"
#include "wire/Signing.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zel::fuzz::quietLog();
    (void)zel::fuzz::ServerFixture::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    auto& fixture = zel::fuzz::ServerFixture::instance();
    fixture.nextInput();
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string target;
    if ((data[0] & 1) == 0) {
        target = std::string(rest);
    } else {
        const std::size_t cut = rest.find('\n');
        const std::string phone(rest.substr(0, cut));
        zel::Platform replacement = zel::platform();
        replacement.settings = &fixture.settings;
        zel::ScopedPlatform scoped(replacement);
        const auto pathForm = zel::MavTools::ComputePhoneNumberAes(phone);
        ZEL_FUZZ_CHECK(pathForm.has_value());
        target =
            std::string(zel::server::kActivationPrefix) + *pathForm +
            std::string(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
    }
    const std::string host = "127.0.0.1:8080";
    const zel::RequestSignature signature = zel::signRequest(
        "http://" + host + target, fixture.clock.now(), 0, fixture.settings.signingPrefix);
    zel::server::SignedInput input;
    input.hosts = {host};
    input.target = target;
    input.timestamps = {signature.timestamp};
    input.signs = {signature.sign};
    const zel::server::Reply reply = fixture.core->activation(input, "127.0.0.1");
    ZEL_FUZZ_CHECK(reply.status == 200 || reply.status == 202 || reply.status == 400 ||
                   reply.status == 401 || reply.status == 403 || reply.status == 423 ||
                   reply.status == 429);
    const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
    ZEL_FUZZ_CHECK(!answer.is_discarded() && answer.is_object());
    return 0;
}
