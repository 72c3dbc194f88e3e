/*
 * Turns the encrypted phone segment of a path into text, reduces a phone number to the digits used
 * as its key, and masks it for log lines. One strict UTF-8 walk, codePointStarts, serves three
 * callers: it judges the decrypted text, answers isPlainText and gives maskPhone the byte offsets
 * where it may cut. Canonicalising goes through a single ICU normaliser, loaded once and shared by
 * all threads. A bad path segment is reported as BadRequest, whereas canonicalPhone signals
 * failure with an empty string.
 */
#include "server/PhoneText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Crypto.h"
#include "wire/PhonePath.h"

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
        // The lead byte's high bits give the sequence length and its low bits the first part of
        // the code point. A continuation byte (0x80 to 0xBF) in this place matches no case and is
        // refused.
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
        // Must precede the loop below, which reads length - 1 bytes after the lead without a check
        // of its own.
        if (i + length > text.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six bits: E4 BD A0 goes 0x4, 0x13D, 0x4F60.
            cp = (cp << 6) | (next & 0x3Fu);
        }
        // The smallest code point that needs each length, indexed by length. C0 AF decodes to
        // 0x2F, below the 0x80 of two bytes, and is refused as overlong.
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

// Text longer than N is cut: a key of 40 bytes counts with its first 32.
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
    const auto cipherText = crypto::base64Decode(base64FromPhonePath(pathForm));
    // CBC works on whole blocks of 16 bytes, so any other length is refused before decryption.
    if (!cipherText || cipherText->empty() || cipherText->size() % 16 != 0) {
        return R::failure(Errc::BadRequest,
                          "the phone segment is not Base64 of whole cipher blocks");
    }
    const auto key = block<32>(cipherKey);
    const auto iv = block<16>(cipherIv);
    const auto plain = crypto::aes256CbcDecrypt(key, iv, *cipherText);
    if (!plain) {
        return R::failure(Errc::BadRequest,
                          "the phone segment does not decrypt under the phone cipher key");
    }
    std::string phone(plain->begin(), plain->end());
    // The limit is in bytes, not characters.
    if (phone.empty() || phone.size() > kMaxPhoneBytes || !codePointStarts(phone)) {
        return R::failure(Errc::BadRequest,
                          "the decrypted phone number is empty, too long or not text");
    }
    return phone;
}

bool isPlainText(std::string_view text) {
    return codePointStarts(text).has_value();
}

namespace {

// ICU loads its normalisation data on first use, behind its own once-flags, which the thread
// checker cannot see through: the instance is fetched, and used once, inside a function-local
// static's guard, so every thread sees it complete. The service's start calls it before any
// worker runs.
const icu::Normalizer2* nfkcInstance() {
    // The outcome is kept for the life of the process, a failure included: once null, later calls
    // do not try again.
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status) || nfkc == nullptr) {
            return static_cast<const icu::Normalizer2*>(nullptr);
        }
        (void)nfkc->normalize(icu::UnicodeString(u"\uFF11"), status);
        return U_FAILURE(status) ? nullptr : nfkc;
    }();
    return instance;
}

}  // namespace

bool preparePhoneText() {
    return nfkcInstance() != nullptr;
}

std::string canonicalPhone(std::string_view phone, std::string_view countryCode) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = nfkcInstance();
    if (nfkc == nullptr) {
        // Also the answer when the text has no digit, so a caller cannot tell the two apart.
        return {};
    }
    const auto text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(phone.data(), static_cast<std::int32_t>(phone.size())));
    const icu::UnicodeString normal = nfkc->normalize(text, status);
    if (U_FAILURE(status)) {
        return {};
    }
    std::string digits;
    // Steps by code point, since some decimal digits lie outside the BMP and take two UTF-16
    // units.
    for (std::int32_t i = 0; i < normal.length(); i = normal.moveIndex32(i, 1)) {
        const UChar32 c = normal.char32At(i);
        // Decimal digits of any script count: NFKC leaves Arabic-Indic digits as they are.
        if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
            digits.push_back(static_cast<char>('0' + u_charDigitValue(c)));
        }
    }
    constexpr std::size_t kShortestNational = 7;
    std::string_view rest = digits;
    if (!countryCode.empty()) {
        // Works on a copy so that "00" is dropped only together with the country code. With "86",
        // "008613812345678" gives "13812345678", but "0013812345678" stays whole.
        std::string_view international = rest;
        if (international.substr(0, 2) == "00") {
            international.remove_prefix(2);
        }
        // The length condition protects short numbers that merely begin with the same digits: with
        // "86", "8612345" is kept, as only five digits would remain.
        if (international.substr(0, countryCode.size()) == countryCode &&
            international.size() >= countryCode.size() + kShortestNational) {
            rest = international.substr(countryCode.size());
        }
    }
    return std::string(rest);
}

std::string maskPhone(std::string_view phone) {
    auto starts = codePointStarts(phone);
    if (!starts) {
        // Without valid character boundaries nothing of the text is shown.
        return "****";
    }
    const std::size_t count = starts->size();
    // Takes n from 1 to count; the branches below check count first. Offsets come from starts, so
    // a multi-byte character is never split.
    auto tail = [&](std::size_t n) { return std::string(phone.substr((*starts)[count - n])); };
    // From eight characters on, three plus four shown still leave at least one hidden. The stars
    // are always four, whatever the number's length.
    if (count >= 8) {
        return std::string(phone.substr(0, (*starts)[3])) + "****" + tail(4);
    }
    if (count >= 3) {
        return "****" + tail(2);
    }
    return "****";
}

}  // namespace zel::server
