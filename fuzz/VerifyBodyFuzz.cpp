// POST /v2/Verify with any body: an answer of one of the endpoint's statuses with a JSON body,
// never a crash or a storage failure.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "fuzz/ServerFixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zel::fuzz::quietLog();
    (void)zel::fuzz::ServerFixture::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& fixture = zel::fuzz::ServerFixture::instance();
    fixture.nextInput();
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string authorization = std::string("Bearer ") + zel::fuzz::ServerFixture::kVerifyKey;
    const zel::server::Reply reply = fixture.core->verify({authorization}, body);
    ZEL_FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 401 ||
                   reply.status == 404 || reply.status == 423);
    const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
    ZEL_FUZZ_CHECK(!answer.is_discarded() && answer.is_object() && answer.contains("ok"));
    return 0;
}
