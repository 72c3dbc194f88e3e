/*
 * Reads the code format setting and draws codes in that format. parseCodeFormat enforces the
 * length limits and the generator does not check them again. The overload without a source passes
 * the system's random bytes to the one that does the work.
 */
#include "server/VerificationCode.h"

#include <charconv>
#include <vector>

#include "platform/Crypto.h"

namespace zel::server {

namespace {

constexpr std::uint8_t kDigitByteLimit = 250;  // the largest multiple of 10 a byte reaches

}  // namespace

Result<CodeFormat> parseCodeFormat(std::string_view text) {
    using R = Result<CodeFormat>;
    const auto colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    const std::string_view count = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    std::size_t length = 0;
    const auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), length);
    // from_chars stops at the first character that is not a digit, so the pointer test refuses
    // 12x; a missing colon leaves count empty, which is refused too.
    const bool number = !count.empty() && ec == std::errc() && ptr == count.data() + count.size();
    if (kind == "alphanumeric" && number && length >= 8 && length <= 32) {
        return CodeFormat{false, length};
    }
    if (kind == "digits" && number && length >= 6 && length <= 32) {
        return CodeFormat{true, length};
    }
    return R::failure(
        Errc::BadSetting,
        "setting verification_code_format: expected alphanumeric:N (8 to 32) or digits:N (6 to "
        "32)");
}

std::optional<std::string> generateVerificationCode(const CodeFormat& format,
                                                    const RandomSource& random) {
    std::string code;
    code.reserve(format.length);
    std::vector<std::uint8_t> bytes(format.length);
    // Refused bytes leave the code short, so further rounds follow; the cap of 64 ends the loop
    // when a source keeps returning 250 and above.
    for (int round = 0; round < 64 && code.size() < format.length; ++round) {
        if (!random(bytes)) {
            return std::nullopt;
        }
        for (const std::uint8_t b : bytes) {
            if (code.size() == format.length) {
                break;
            }
            if (!format.digitsOnly) {
                code.push_back(kUnambiguousSymbols[b & 31u]);
            } else if (b < kDigitByteLimit) {
                // Below 250 each digit has 25 byte values, 247 giving 7 for one; taking 250 to 255
                // as well would favour 0 to 5.
                code.push_back(static_cast<char>('0' + b % 10));
            }
        }
    }
    if (code.size() != format.length) {
        return std::nullopt;
    }
    return code;
}

std::optional<std::string> generateVerificationCode(const CodeFormat& format) {
    return generateVerificationCode(
        format, [](std::span<std::uint8_t> out) { return crypto::randomBytes(out); });
}

}  // namespace zel::server
