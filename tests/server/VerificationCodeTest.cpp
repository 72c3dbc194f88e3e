// Verification codes: the formats, every symbol equally likely, source failures seen; and the
// offline search that a six-digit secret falls to and a code of the default format does not.
#include "server/VerificationCode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "core/TokenCode.h"
#include "platform/Crypto.h"
#include "wire/HOTP.h"
#include "wire/TokenCodeMath.h"

namespace zel::server {
namespace {

TEST(VerificationCodeTest, FormatsParse) {
    struct Row {
        const char* text;
        bool ok;
        bool digitsOnly;
        std::size_t length;
    };
    const Row rows[] = {
        {"alphanumeric:12", true, false, 12}, {"alphanumeric:8", true, false, 8},
        {"digits:6", true, true, 6},          {"digits:32", true, true, 32},
        {"alphanumeric:7", false, false, 0},  {"digits:5", false, false, 0},
        {"digits:33", false, false, 0},       {"digits:", false, false, 0},
        {"digits", false, false, 0},          {"digits:6x", false, false, 0},
        {"hex:12", false, false, 0},          {"", false, false, 0},
    };
    for (const auto& row : rows) {
        const auto format = parseCodeFormat(row.text);
        ASSERT_EQ(static_cast<bool>(format), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(format->digitsOnly, row.digitsOnly) << row.text;
            EXPECT_EQ(format->length, row.length) << row.text;
        } else {
            EXPECT_EQ(format.code(), Errc::BadSetting) << row.text;
            EXPECT_NE(format.error().find("verification_code_format"), std::string::npos);
        }
    }
}

TEST(VerificationCodeTest, TheSymbolsAreThirtyTwoAndUnambiguous) {
    EXPECT_EQ(kUnambiguousSymbols.size(), 32u);
    EXPECT_EQ(std::set<char>(kUnambiguousSymbols.begin(), kUnambiguousSymbols.end()).size(), 32u);
    for (const char c : {'0', 'O', '1', 'I', 'a'}) {
        EXPECT_EQ(kUnambiguousSymbols.find(c), std::string_view::npos) << c;
    }
}

// A source that hands out scripted bytes, and counts its calls.
RandomSource scripted(std::deque<std::uint8_t> bytes, int* calls) {
    return [bytes, calls](std::span<std::uint8_t> out) mutable {
        ++*calls;
        if (bytes.size() < out.size()) {
            return false;
        }
        for (auto& b : out) {
            b = bytes.front();
            bytes.pop_front();
        }
        return true;
    };
}

TEST(VerificationCodeTest, BytesMapToSymbolsWithoutBias) {
    int calls = 0;
    // Low five bits: 0 and 32 and 224 are the first symbol, 31 and 255 the last.
    EXPECT_EQ(generateVerificationCode(CodeFormat{false, 8},
                                       scripted({0, 31, 32, 255, 224, 7, 8, 30}, &calls)),
              "2Z2Z29AY");
    // Digits: bytes 250 to 255 are refused (250 is the largest multiple of 10 a byte reaches)
    // and the next draw fills the rest.
    calls = 0;
    EXPECT_EQ(
        generateVerificationCode(
            CodeFormat{true, 6},
            scripted({250, 9, 255, 249, 10, 123, /* next draw */ 0, 5, 200, 0, 0, 0}, &calls)),
        "990305");
    EXPECT_EQ(calls, 2);
}

TEST(VerificationCodeTest, FailingSourceGivesNoCode) {
    int calls = 0;
    EXPECT_FALSE(generateVerificationCode(CodeFormat{}, scripted({}, &calls)));
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_FALSE(generateVerificationCode(
        CodeFormat{true, 6}, scripted(std::deque<std::uint8_t>(6 * 100, 255), &calls)));
    EXPECT_EQ(calls, 64) << "a source stuck in the refused range ends";
}

TEST(VerificationCodeTest, SystemSourceGivesCodesOfTheFormatThatVary) {
    for (const auto& format : {CodeFormat{}, CodeFormat{true, 6}}) {
        const std::string alphabet =
            format.digitsOnly ? "0123456789" : std::string(kUnambiguousSymbols);
        std::set<std::string> seen;
        for (int i = 0; i < 50; ++i) {
            const auto code = generateVerificationCode(format);
            ASSERT_TRUE(code);
            ASSERT_EQ(code->size(), format.length);
            EXPECT_EQ(code->find_first_not_of(alphabet), std::string::npos) << *code;
            seen.insert(*code);
        }
        EXPECT_GT(seen.size(), 45u) << "repeats mean the source is not random";
    }
}

// The attack on a six-digit secret: the phone and two codes shown a minute apart suffice to find
// the secret by trying all 10^6, and with it every later code. The loop is an attacker's: the
// seed's text edited in place, its SHA-1 the key, one HMAC of the step's message, the code
// compared as a number, nothing allocated. Every 1000th candidate is checked against
// tokenCodeForStep, so the loop computes the token's own code over the whole range, and a
// candidate that gives the first code is confirmed through tokenCodeForStep at both steps.
std::optional<std::string> searchSixDigitSecrets(const std::string& phone, std::uint64_t step,
                                                 const std::string& first,
                                                 const std::string& second) {
    std::string seed = makeTokenSeed(phone, "000000");
    const std::size_t secretAt = seed.size() - 6;
    const std::string message = hotpMessage(step);
    const auto wanted = static_cast<std::uint32_t>(std::stoul(first));
    for (std::uint32_t n = 0; n < 1000000; ++n) {
        std::uint32_t rest = n;
        for (std::size_t i = 6; i-- > 0; rest /= 10) {
            seed[secretAt + i] = static_cast<char>('0' + rest % 10);
        }
        const crypto::Sha1Digest key = crypto::sha1(crypto::bytesOf(seed));
        const std::uint32_t code =
            hotpTruncate(crypto::hmacSha1(key, crypto::bytesOf(message))) % 1000000;
        if (n % 1000 == 0 && code != std::stoul(tokenCodeForStep(seed, step))) {
            ADD_FAILURE() << "the search's code differs from the token's at candidate " << n;
            return std::nullopt;
        }
        if (code == wanted && tokenCodeForStep(seed, step) == first &&
            tokenCodeForStep(seed, step + 1) == second) {
            return seed.substr(secretAt);
        }
    }
    return std::nullopt;
}

TEST(VerificationCodeTest, TwoCodesSearchFindsASixDigitSecretButNotTheDefaultFormat) {
    const std::string phone = "13812345678";
    const std::uint64_t step = 29959880;
    const auto weak = generateVerificationCode(CodeFormat{true, 6});
    ASSERT_TRUE(weak);
    const std::string weakSeed = makeTokenSeed(phone, *weak);
    EXPECT_EQ(searchSixDigitSecrets(phone, step, tokenCodeForStep(weakSeed, step),
                                    tokenCodeForStep(weakSeed, step + 1)),
              *weak);

    const auto strong = generateVerificationCode(CodeFormat{});
    ASSERT_TRUE(strong);
    const std::string strongSeed = makeTokenSeed(phone, *strong);
    EXPECT_FALSE(searchSixDigitSecrets(phone, step, tokenCodeForStep(strongSeed, step),
                                       tokenCodeForStep(strongSeed, step + 1)))
        << "the secret is one of 32^12, not of 10^6";
}

}  // namespace
}  // namespace zel::server
