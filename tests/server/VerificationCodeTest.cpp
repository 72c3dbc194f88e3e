// Verification codes: six digits, draws in the biased top range refused, source failures seen.
#include "server/VerificationCode.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace zel::server {
namespace {

TEST(VerificationCodeTest, LimitIsLargestMultipleOfAMillion) {
    // 2^32 = 4294967296; 4294 whole millions fit, so every residue is reached exactly 4294 times.
    EXPECT_EQ(kCodeDrawLimit % 1000000u, 0u);
    EXPECT_GT(std::uint64_t{kCodeDrawLimit} + 1000000u, std::uint64_t{1} << 32);
}

TEST(VerificationCodeTest, DrawsMapToSixDigits) {
    struct Row {
        std::uint32_t draw;
        std::optional<std::string> code;
    };
    const Row rows[] = {
        {0, "000000"},
        {7, "000007"},
        {999999, "999999"},
        {1000000, "000000"},
        {1234567, "234567"},
        {kCodeDrawLimit - 1, "999999"},
        {kCodeDrawLimit, std::nullopt},
        {4294967295u, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(codeFromDraw(row.draw), row.code) << row.draw;
    }
}

// A source that hands out scripted 32-bit draws, big-endian.
RandomSource scripted(std::deque<std::uint32_t> draws, int* calls) {
    return [draws, calls](std::span<std::uint8_t> out) mutable {
        ++*calls;
        if (draws.empty() || out.size() != 4) {
            return false;
        }
        const std::uint32_t d = draws.front();
        draws.pop_front();
        out[0] = static_cast<std::uint8_t>(d >> 24);
        out[1] = static_cast<std::uint8_t>(d >> 16);
        out[2] = static_cast<std::uint8_t>(d >> 8);
        out[3] = static_cast<std::uint8_t>(d);
        return true;
    };
}

TEST(VerificationCodeTest, RefusedDrawsAreDrawnAgain) {
    int calls = 0;
    const auto code = generateVerificationCode(
        scripted({4294967295u, kCodeDrawLimit, 0x00BC614Eu /* 12345678 */}, &calls));
    EXPECT_EQ(code, "345678");
    EXPECT_EQ(calls, 3);
}

TEST(VerificationCodeTest, FailingSourceGivesNoCode) {
    int calls = 0;
    EXPECT_FALSE(generateVerificationCode(scripted({}, &calls)));
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_FALSE(
        generateVerificationCode(scripted(std::deque<std::uint32_t>(100, 4294967295u), &calls)));
    EXPECT_EQ(calls, 64);
}

TEST(VerificationCodeTest, SystemSourceGivesSixDigitsThatVary) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto code = generateVerificationCode();
        ASSERT_TRUE(code);
        ASSERT_EQ(code->size(), 6u);
        EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
        seen.insert(*code);
    }
    // 50 draws from a million values: a repeat-heavy result means the source is not random.
    EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace zel::server
