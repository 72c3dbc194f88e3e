#include "server/PhoneText.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Crypto.h"

namespace zel::server {

namespace {

constexpr std::size_t kMaxPhoneBytes = 64;

// Code point boundaries of valid UTF-8 without control characters; std::nullopt otherwise.
std::optional<std::vector<std::size_t>> codePointStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07u;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (next & 0x3Fu);
        }
        static constexpr std::array<std::uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 ||
            (cp >= 0x7F && cp < 0xA0)) {
            return std::nullopt;
        }
        starts.push_back(i);
        i += length;
    }
    return starts;
}

template <std::size_t N>
std::array<std::uint8_t, N> block(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N && i < text.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(text[i]);
    }
    return out;
}

}  // namespace

Result<std::string> decodePhonePath(std::string_view pathForm, std::string_view cipherKey,
                                    std::string_view cipherIv) {
    using R = Result<std::string>;
    std::string base64;
    base64.reserve(pathForm.size());
    for (const char c : pathForm) {
        if (c == '$') {
            base64.push_back('+');
        } else if (c == '-') {
            base64.push_back('/');
        } else if (c != '\r' && c != '\n') {
            base64.push_back(c);
        }
    }
    const auto cipherText = crypto::base64Decode(base64);
    if (!cipherText || cipherText->empty() || cipherText->size() % 16 != 0) {
        return R::failure("the phone segment is not Base64 of whole cipher blocks");
    }
    const auto key = block<32>(cipherKey);
    const auto iv = block<16>(cipherIv);
    const auto plain = crypto::aes256CbcDecrypt(key, iv, *cipherText);
    if (!plain) {
        return R::failure("the phone segment does not decrypt under the phone cipher key");
    }
    std::string phone(plain->begin(), plain->end());
    if (phone.empty() || phone.size() > kMaxPhoneBytes || !codePointStarts(phone)) {
        return R::failure("the decrypted phone number is empty, too long or not text");
    }
    return phone;
}

std::string maskPhone(std::string_view phone) {
    auto starts = codePointStarts(phone);
    if (!starts) {
        return "****";
    }
    const std::size_t count = starts->size();
    auto tail = [&](std::size_t n) { return std::string(phone.substr((*starts)[count - n])); };
    if (count >= 8) {
        return std::string(phone.substr(0, (*starts)[3])) + "****" + tail(4);
    }
    if (count >= 3) {
        return "****" + tail(2);
    }
    return "****";
}

}  // namespace zel::server
