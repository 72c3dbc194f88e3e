#include "server/VerificationCode.h"

#include <array>
#include <cstdio>

#include "platform/Crypto.h"

namespace zel::server {

std::optional<std::string> codeFromDraw(std::uint32_t draw) {
    if (draw >= kCodeDrawLimit) {
        return std::nullopt;
    }
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%06u", static_cast<unsigned>(draw % 1000000u));
    return std::string(text.data(), 6);
}

std::optional<std::string> generateVerificationCode(const RandomSource& random) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::array<std::uint8_t, 4> bytes{};
        if (!random(bytes)) {
            return std::nullopt;
        }
        const std::uint32_t draw = (std::uint32_t{bytes[0]} << 24) |
                                   (std::uint32_t{bytes[1]} << 16) |
                                   (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
        if (auto code = codeFromDraw(draw)) {
            return code;
        }
    }
    return std::nullopt;
}

std::optional<std::string> generateVerificationCode() {
    return generateVerificationCode(
        [](std::span<std::uint8_t> out) { return crypto::randomBytes(out); });
}

}  // namespace zel::server
