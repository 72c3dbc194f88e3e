/*
 * Checks one-time codes from key and counter to the decimal text, each stage alone and then all
 * together through the HOTP object. The counter becomes a message, HMAC-SHA1 turns that into a
 * digest, truncation takes a 31-bit number from it, and the last digits of that number form the
 * code. The message is the counter as decimal text, not the eight bytes of RFC 4226, so the RFC's
 * code table fits the truncation and decimal stages but not the object's own results.
 */
#include "wire/HOTP.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "tests/support/RowName.h"

namespace zel {
namespace {

using test::RowName;

using crypto::Bytes;

// Copies the characters as they are, without a terminating zero; an extra byte would change the
// HMAC.
Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The key of RFC 4226 appendix D.
const Bytes kRfcKey = bytes("12345678901234567890");

// The whole path in one call. The factory only stores its arguments, so computePassword has to run
// before dec() has a code to give.
std::string compute(const Bytes& key, UWord counter, std::int32_t digits) {
    auto hotp = HOTP::hotpWithKey(key, counter, digits);
    hotp->computePassword();
    return hotp->dec();
}

crypto::Sha1Digest digestFromHex(const std::string& hex) {
    crypto::Sha1Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Two hex characters make one byte: for "1f86...", i = 1 reads "86" and stores 0x86. The
        // text must hold 40 characters for the 20 bytes; a shorter one makes substr or stoul
        // throw.
        d[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return d;
}

TEST(HotpTruncate, Rfc4226Section54Example) {
    // RFC 4226 section 5.4: the HMAC given there, offset 0xa, value 0x50ef7f19, code 872921.
    const crypto::Sha1Digest h = digestFromHex("1f8698690e02ca16618550ef7f19da8e945b555a");
    // The last byte is 0x5a and its low four bits give offset 10. Bytes 10 to 13 are 50 ef 7f 19,
    // which read as 1357872921, and the last six digits are 872921.
    EXPECT_EQ(hotpTruncate(h), 0x50ef7f19u);
    EXPECT_EQ(hotpDecimal(hotpTruncate(h), 6), "872921");
}

TEST(HotpTruncate, Rfc4226AppendixDWithBigEndianCounter) {
    // RFC 4226 appendix D: truncated values for counters 0..9 with its 8-byte counter message.
    const std::vector<std::pair<std::uint32_t, std::string>> rows = {
        {0x4c93cf18u, "755224"}, {0x41397eeau, "287082"}, {0x082fef30u, "359152"},
        {0x66ef7655u, "969429"}, {0x61c5938au, "338314"}, {0x33c083d4u, "254676"},
        {0x7256c032u, "287922"}, {0x04e5b397u, "162583"}, {0x2823443fu, "399871"},
        {0x2679dc69u, "520489"}};
    for (std::size_t c = 0; c < rows.size(); ++c) {
        // Counters stay below 10, so the lowest byte, which comes last, holds all of the value.
        // This message is built here because hotpMessage yields text instead.
        std::uint8_t message[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(c)};
        const auto h = crypto::hmacSha1(kRfcKey, message);
        EXPECT_EQ(hotpTruncate(h), rows[c].first) << "counter " << c;
        EXPECT_EQ(hotpDecimal(hotpTruncate(h), 6), rows[c].second) << "counter " << c;
    }
}

TEST(HotpMessage, IsTheLow32BitsAsSignedDecimal) {
    struct Row {
        std::uint64_t counter;
        const char* message;
    };
    // The rows sit around the sign change. 0x7FFFFFFF is the largest positive value, and one more
    // turns into -2147483648. Higher bits are dropped, so 2^32 + 5 reads as 5.
    const Row rows[] = {
        {0, "0"},
        {27, "27"},
        {1000, "1000"},
        {0x7FFFFFFFu, "2147483647"},
        {0x80000000u, "-2147483648"},
        {0xFFFFFFFFu, "-1"},    // 2^32 - 1
        {0x100000005ull, "5"},  // 2^32 + 5
        {std::numeric_limits<std::uint64_t>::max(), "-1"},
        {static_cast<std::uint64_t>(-61), "-61"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(hotpMessage(row.counter), row.message) << "counter " << row.counter;
    }
    // Spells out the bytes: 0x32 0x37 are the characters "27", and 0x2D 0x31 are "-1". The minus
    // sign is part of the message that gets hashed.
    EXPECT_EQ(hotpMessage(27), std::string("\x32\x37"));
    EXPECT_EQ(hotpMessage(0xFFFFFFFFu), std::string("\x2D\x31"));
}

// One case of the table: the inputs of compute and the code they must give. digits is signed so
// that rows can also ask for negative counts.
struct CodeRow {
    const char* name;
    Bytes key;
    UWord counter;
    std::int32_t digits;
    const char* code;
};

// Prints the row's name only (case names stay stable, and no secret is printed).
void PrintTo(const CodeRow& row, std::ostream* os) {
    *os << row.name;
}

// Each suite below feeds its rows to the same test body, so a new case needs only a row with a
// name unique in its suite.
class HotpCode : public ::testing::TestWithParam<CodeRow> {};

TEST_P(HotpCode, MatchesReference) {
    const CodeRow& row = GetParam();
    EXPECT_EQ(compute(row.key, row.counter, row.digits), row.code);
}

// Computed with python3 hmac/hashlib: HMAC-SHA1 over the counter's "%d" text, RFC 4226 5.3.
const Bytes kSeedKey = {0x08, 0xd6, 0x61, 0x7e, 0x0a, 0xba, 0xf4, 0x2c, 0xeb, 0x9e,
                        0x3f, 0xf9, 0x6f, 0x8c, 0xa5, 0xb9, 0x32, 0xd6, 0xb0, 0x13};
// Covers the counter as text, with the sign change and negative steps, which are cast to UWord and
// come out as "-1" and "-2". Codes are compared as text, because "001790" would lose its zeros as
// a number.
INSTANTIATE_TEST_SUITE_P(
    AsciiCounter, HotpCode,
    ::testing::Values(CodeRow{"Counter0", kRfcKey, 0, 6, "592503"},
                      CodeRow{"Counter1", kRfcKey, 1, 6, "906627"},
                      CodeRow{"Counter27", kRfcKey, 27, 6, "482684"},
                      CodeRow{"Counter1000", kRfcKey, 1000, 6, "001790"},
                      CodeRow{"Int32Max", kRfcKey, 0x7FFFFFFFu, 6, "751220"},
                      CodeRow{"Int32Min", kRfcKey, 0x80000000u, 6, "482157"},
                      CodeRow{"EmptyKey0", {}, 0, 6, "801603"},
                      CodeRow{"EmptyKey1", {}, 1, 6, "786814"},
                      // The SHA-1 of "sn=13800138000&secret_key=482913".
                      CodeRow{"SeedKeyStep0", kSeedKey, 0, 6, "039437"},
                      CodeRow{"SeedKeyStep8000000", kSeedKey, 8000000, 6, "705145"},
                      CodeRow{"SeedKeyStepMinus1", kSeedKey, static_cast<UWord>(-1), 6, "222417"},
                      CodeRow{"SeedKeyStepMinus2", kSeedKey, static_cast<UWord>(-2), 6, "980035"}),
    RowName());

#if ZEL_WORD_BITS == 64
// Computed with python3 hmac/hashlib: counters past 32 bits use their low 32 bits.
INSTANTIATE_TEST_SUITE_P(
    AsciiCounter64, HotpCode,
    ::testing::Values(CodeRow{"TwoPow32Minus1", kRfcKey, 0xFFFFFFFFull, 6, "434439"},
                      CodeRow{"TwoPow32Plus5", kRfcKey, 0x100000005ull, 6, "251770"},
                      CodeRow{"TwoPow64Minus61", kRfcKey, static_cast<UWord>(-61), 6, "708332"}),
    RowName());
#endif

// Computed with python3 hmac/hashlib, counter 0: the untruncated value is 1531592503.
INSTANTIATE_TEST_SUITE_P(
    Digits, HotpCode,
    ::testing::Values(CodeRow{"ZeroClampsTo1", kRfcKey, 0, 0, "3"},
                      CodeRow{"Minus5ClampsTo1", kRfcKey, 0, -5, "3"},
                      CodeRow{"Int32MinClampsTo1", kRfcKey, 0,
                              std::numeric_limits<std::int32_t>::min(), "3"},
                      CodeRow{"One", kRfcKey, 0, 1, "3"},
                      CodeRow{"Nine", kRfcKey, 0, 9, "531592503"},
                      CodeRow{"Ten", kRfcKey, 0, 10, "1531592503"},
                      CodeRow{"ElevenClampsTo10", kRfcKey, 0, 11, "1531592503"},
                      CodeRow{"Int32MaxClampsTo10", kRfcKey, 0,
                              std::numeric_limits<std::int32_t>::max(), "1531592503"},
                      // 10 digits keep the leading zero: the value is 684001790.
                      CodeRow{"TenPadded", kRfcKey, 1000, 10, "0684001790"},
                      CodeRow{"NinePadded", kRfcKey, 1000, 9, "684001790"},
                      CodeRow{"Two", kRfcKey, 1000, 2, "90"},
                      CodeRow{"TenCounter3", kRfcKey, 3, 10, "0681771228"},
                      CodeRow{"TenCounter5", kRfcKey, 5, 10, "0258251770"}),
    RowName());

// The digit count is brought into 1 to 10 when the object is made, so numDigits() returns the
// stored value, not the given one. An empty dec() shows that no code exists until computePassword
// runs.
TEST(HotpFactory, ClampsDigitsAndComputesNothing) {
    const std::pair<std::int32_t, std::int32_t> rows[] = {
        {std::numeric_limits<std::int32_t>::min(), 1},
        {-5, 1},
        {0, 1},
        {1, 1},
        {6, 6},
        {10, 10},
        {11, 10},
        {std::numeric_limits<std::int32_t>::max(), 10}};
    for (auto [given, stored] : rows) {
        auto hotp = HOTP::hotpWithKey(kRfcKey, 42, given);
        EXPECT_EQ(hotp->numDigits(), stored) << "numDigits " << given;
        EXPECT_EQ(hotp->key(), kRfcKey);
        EXPECT_EQ(hotp->counter(), 42u);
        EXPECT_TRUE(hotp->dec().empty()) << "numDigits " << given;
    }
}

TEST(HotpDecimal, PadsAndReduces) {
    struct Row {
        std::uint32_t value;
        std::int32_t digits;
        const char* text;
    };
    // The value is reduced to its last digits, then padded with zeros on the left: 2147483647 with
    // 6 digits gives 483647, and 123 gives 000123. Counts outside 1 to 10 are clamped here too, so
    // 0 digits leaves "3" and 11 gives ten characters.
    const Row rows[] = {
        {123, 6, "000123"},
        {1000000000, 9, "000000000"},
        {0, 6, "000000"},
        {2147483647, 10, "2147483647"},
        {5, 10, "0000000005"},
        {2147483647, 6, "483647"},
        {999999, 6, "999999"},
        {1000000, 6, "000000"},
        {7, 1, "7"},
        {123, 0, "3"},
        {123, 11, "0000000123"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(hotpDecimal(row.value, row.digits), row.text)
            << row.value << " with " << row.digits << " digits";
    }
}

// Truncation clears the top bit, so the value is at most 2147483647. With ten digits nothing is
// cut off, and the first digit can't pass 2.
TEST(HotpCompute, TenDigitCodesStartWith0To2) {
    for (UWord c = 0; c < 200; ++c) {
        const std::string code = compute(kRfcKey, c, 10);
        ASSERT_EQ(code.size(), 10u);
        EXPECT_TRUE(code[0] >= '0' && code[0] <= '2') << code;
    }
}

TEST(HotpCompute, AsciiCounterDiffersFromBigEndianCounter) {
    // Computed with python3 hmac/hashlib: 8-byte big-endian counter 1000 gives 450130.
    const std::uint8_t be[8] = {0, 0, 0, 0, 0, 0, 0x03, 0xE8};
    EXPECT_EQ(hotpDecimal(hotpTruncate(crypto::hmacSha1(kRfcKey, be)), 6), "450130");
    EXPECT_EQ(hotpMessage(1000), std::string("\x31\x30\x30\x30"));
    EXPECT_EQ(compute(kRfcKey, 1000, 6), "001790");
}

TEST(HotpCompute, RecomputesAfterSetCounterAndIsStable) {
    auto hotp = HOTP::hotpWithKey(kRfcKey, 0, 6);
    hotp->computePassword();
    EXPECT_EQ(hotp->dec(), "592503");
    // Computing again doesn't advance the counter, so the code stays the same. The caller moves on
    // with setCounter, and the new code appears only after another computePassword.
    hotp->computePassword();
    EXPECT_EQ(hotp->dec(), "592503");
    hotp->setCounter(1);
    hotp->computePassword();
    EXPECT_EQ(hotp->dec(), "906627");
    hotp->setNumDigits(0);  // out of the table: still read inside it
    hotp->computePassword();
    EXPECT_EQ(hotp->dec().size(), 1u);
}

}  // namespace
}  // namespace zel
