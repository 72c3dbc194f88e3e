/*
 * Checks the phone cipher layer by layer: Base64 text with and without line breaks, AES-256-CBC on
 * raw bytes, then both joined in encryptBase64String and rewritten by phonePathForm. Expected
 * texts come from published vectors, Python and openssl. The known-answer tests of the first two
 * layers pass everything as arguments and install no settings. encryptBase64String has no IV
 * parameter, so its fixtures hold a CipherSettings, which must be in place before the call. A
 * failing cipher shows up as an absent result plus one logged line.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "tests/support/FailingCipher.h"
#include "tests/support/LogCapture.h"
#include "wire/PhonePath.h"
#include "wire/QuorvelAES.h"

namespace zel {
namespace {

// Reads two digits at a time, so "603d" gives the bytes 0x60 and 0x3d. Empty text gives no bytes,
// and a pair that starts with a non-hex letter makes std::stoi throw, which fails the test.
crypto::Bytes fromHex(const std::string& hex) {
    crypto::Bytes bytes;
    // Comparing i + 1 rather than size() - 1 avoids unsigned wrap-around on empty text; it also
    // means a single digit left at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

crypto::Bytes textBytes(const std::string& text) {
    return crypto::Bytes(text.begin(), text.end());
}

// Gives the bytes 0, 1, 2 and so on. The cast would start again at 0 after 255, but the longest
// input used here is 200 bytes, so the values within one input stay distinct and a swapped or lost
// byte shows.
crypto::Bytes counting(std::size_t n) {
    crypto::Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// "0123456789" repeated, cut to n bytes.
std::string digitsText(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += static_cast<char>('0' + i % 10);
    }
    return text;
}

// The settings the phone cipher reads (the compiled-in development key and IV), installed for
// the object's lifetime.
struct CipherSettings {
    CipherSettings() {
        Platform p;
        // The platform gets the address of this object's own member, so the object has to stay
        // where it is for as long as the platform is installed.
        p.settings = &settings;
        // Installed last, once the settings pointer is filled in. The optional lets the
        // constructor body prepare p first, which a plain member built in the initialiser list
        // would not allow.
        scoped.emplace(p);
    }
    // Must stay declared before scoped: members are destroyed in reverse order, so the installed
    // platform goes away while the settings it points to still exist.
    Settings settings;
    std::optional<ScopedPlatform> scoped;
};

// ---- Base64 ----------------------------------------------------------------------------------

struct Base64Case {
    const char* name;
    friend void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }
    crypto::Bytes data;
    std::string lines;  // with separate lines
};

class QuorvelBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(QuorvelBase64, Encodes) {
    const auto& c = GetParam();
    EXPECT_EQ(QuorvelAES::base64(c.data, true), c.lines);
    std::string oneLine = c.lines;
    // Derives the unbroken form from the same row, so a single expected text covers both modes.
    // The search starts afresh after each erase and ends when no CR LF is left.
    for (auto at = oneLine.find("\r\n"); at != std::string::npos; at = oneLine.find("\r\n")) {
        oneLine.erase(at, 2);
    }
    EXPECT_EQ(QuorvelAES::base64(c.data, false), oneLine);
}

// RFC 4648 section 10 vectors; the long rows computed with python3 base64.b64encode over the
// bytes 0, 1, 2, ... and cut at 64 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, QuorvelBase64,
    ::testing::Values(
        Base64Case{"Rfc4648Empty", textBytes(""), ""},
        Base64Case{"Rfc4648F", textBytes("f"), "Zg=="},
        Base64Case{"Rfc4648Fo", textBytes("fo"), "Zm8="},
        Base64Case{"Rfc4648Foo", textBytes("foo"), "Zm9v"},
        Base64Case{"Rfc4648Foob", textBytes("foob"), "Zm9vYg=="},
        Base64Case{"Rfc4648Fooba", textBytes("fooba"), "Zm9vYmE="},
        Base64Case{"Rfc4648Foobar", textBytes("foobar"), "Zm9vYmFy"},
        Base64Case{"Bytes48OneFullLine", counting(48),
                   "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"},
        Base64Case{"Bytes49", counting(49),
                   "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\nMA=="},
        Base64Case{"Bytes96TwoFullLines", counting(96),
                   "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n"
                   "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(QuorvelBase64, LinesAreSixtyFourCharactersWithCrLfOnlyBetweenThem) {
    for (std::size_t n = 0; n <= 200; ++n) {
        const std::string text = QuorvelAES::base64(counting(n), true);
        // Base64 turns each started group of 3 bytes into 4 characters: n = 49 gives 51 / 3 * 4 =
        // 68.
        const std::size_t encoded = (n + 2) / 3 * 4;
        // Rounds up to whole lines: 64 characters give 127 / 64 = 1 line, 68 give 131 / 64 = 2.
        const std::size_t lines = encoded == 0 ? 0 : (encoded + 63) / 64;
        // Breaks stand between lines, so there is one fewer than there are lines: n = 49 gives 68
        // + 2 = 70. Empty output is handled apart because lines - 1 would wrap on an unsigned
        // zero.
        ASSERT_EQ(text.size(), encoded + (lines == 0 ? 0 : 2 * (lines - 1))) << n;
        for (std::size_t line = 1; line < lines; ++line) {
            // A full line and its break take 66 characters, so break number line starts at line *
            // 66 - 2: 64 for the first, 130 for the second.
            ASSERT_EQ(text.substr(line * 66 - 2, 2), "\r\n") << n;
        }
        // A full last line, as at n = 48 or 96, is where a trailing break would slip in. For empty
        // text the size minus 2 would wrap and substr would throw, hence the start at 0.
        ASSERT_NE(text.substr(text.size() < 2 ? 0 : text.size() - 2), "\r\n") << n;
    }
}

// ---- AES-256-CBC ------------------------------------------------------------------------------

const std::string kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kNistIv = "000102030405060708090a0b0c0d0e0f";

TEST(QuorvelAES, NistSp80038aF25WithItsPaddingBlock) {
    // NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt): four blocks of plaintext and cipher text.
    const auto plaintext = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string nist =
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    const auto cipher = QuorvelAES::encryptData(plaintext, fromHex(kNistKey), fromHex(kNistIv));
    ASSERT_TRUE(cipher);
    // The plaintext is 64 bytes, already a multiple of 16, so 64 + 16 = 80.
    ASSERT_EQ(cipher->size(), 80u);  // PKCS#7 adds a whole block
    const std::string hex = crypto::toHex(*cipher);
    // 128 hex digits are the 64 bytes of the four published blocks; the remaining 32 digits are
    // the padding block, which the publication's vector does not include and which is checked on
    // its own.
    EXPECT_EQ(hex.substr(0, 128), nist);
    // The padding block, from: openssl enc -aes-256-cbc -K <key> -iv <iv> -in f25.bin | xxd -p
    EXPECT_EQ(hex.substr(128), "3f461796d6b0d6b2e0c2a72b4d80e644");
}

struct AesCase {
    const char* name;
    friend void PrintTo(const AesCase& c, std::ostream* os) { *os << c.name; }
    crypto::Bytes plaintext;
    crypto::Bytes key;
    // Not tied to 16 bytes: the rows pass 2, 16 and 20 bytes as well as no value, and the value
    // goes to encryptData unchanged, so fitting it to the block size is the cipher code's job. The
    // same holds for key, with 9, 32 and 40 bytes.
    std::optional<crypto::Bytes> iv;
    std::string cipherHex;
};

class QuorvelAESKnown : public ::testing::TestWithParam<AesCase> {};

TEST_P(QuorvelAESKnown, Encrypts) {
    const auto& c = GetParam();
    const auto cipher = QuorvelAES::encryptData(c.plaintext, c.key, c.iv);
    // Stops the test here on an absent result, since the next line dereferences it.
    ASSERT_TRUE(cipher);
    EXPECT_EQ(crypto::toHex(*cipher), c.cipherHex);
}

// Computed with: openssl enc -aes-256-cbc -K <key hex> -iv <iv hex> -in <plaintext> | xxd -p
// (plaintexts "0123456789" repeated and cut; short keys and IVs zero-filled to 32 and 16 bytes,
// long ones cut, in the hex given to openssl).
INSTANTIATE_TEST_SUITE_P(
    OpenSsl, QuorvelAESKnown,
    ::testing::Values(
        AesCase{"Empty", textBytes(""), fromHex(kNistKey), fromHex(kNistIv),
                "7e9248e5d829ca7593f0c549db2f5b8c"},
        AesCase{"Bytes11", textBytes(digitsText(11)), fromHex(kNistKey), fromHex(kNistIv),
                "b985646d65ba4859ab0f5955882f8318"},
        AesCase{"Bytes16", textBytes(digitsText(16)), fromHex(kNistKey), fromHex(kNistIv),
                "6328a9982a80a9dc9e168669fa60979a83a0f30fd1b740d9da1906a586942b9a"},
        AesCase{"Bytes47", textBytes(digitsText(47)), fromHex(kNistKey), fromHex(kNistIv),
                "6328a9982a80a9dc9e168669fa60979a2037dd5833a450157dc3fa9388f326dc"
                "8b72f21c6e452a1fbdf62dd1ac5af827"},
        AesCase{"Bytes48", textBytes(digitsText(48)), fromHex(kNistKey), fromHex(kNistIv),
                "6328a9982a80a9dc9e168669fa60979a2037dd5833a450157dc3fa9388f326dc"
                "27db7e4b251c5cacbaff9808c6a291d221e320aeb505848c4c2ecff0a7d5e126"},
        // -K 73686f72742d6b6579 followed by 46 zeros ("short-key" zero-filled)
        AesCase{"ShortKeyZeroFilled", textBytes("13800138000"), textBytes("short-key"),
                fromHex(kNistIv), "9fa5afc6acd2da1478d33d06c16d95f7"},
        // -K of "0123456789abcdefghijklmnopqrstuv", the first 32 of 40 key bytes
        AesCase{"LongKeyCut", textBytes("13800138000"),
                textBytes("0123456789abcdefghijklmnopqrstuvwxyzABCD"), fromHex(kNistIv),
                "4722ed45b1074626282bab6ddc782730"},
        // -iv 00000000000000000000000000000000
        AesCase{"NoIvIsAllZero", textBytes("13800138000"),
                textBytes("0123456789abcdefghijklmnopqrstuv"), std::nullopt,
                "1d44880cf0f181d01afcc97b1e1662ba"},
        // -iv 6976 followed by 28 zeros ("iv" zero-filled)
        AesCase{"ShortIvZeroFilled", textBytes("13800138000"),
                textBytes("0123456789abcdefghijklmnopqrstuv"), textBytes("iv"),
                "6720f73a289eb6436662a63066c919f5"},
        // -iv of "0123456789ABCDEF", the first 16 of 20 IV bytes
        AesCase{"LongIvCut", textBytes("13800138000"),
                textBytes("0123456789abcdefghijklmnopqrstuv"), textBytes("0123456789ABCDEFGHIJ"),
                "4114dccea6f2bb6dff3f6e42510e945a"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(QuorvelAES, CipherTextIsAlwaysPaddedToTheNextWholeBlock) {
    for (std::size_t n = 0; n <= 100; ++n) {
        const auto cipher = QuorvelAES::encryptData(counting(n), fromHex(kNistKey), std::nullopt);
        ASSERT_TRUE(cipher) << n;
        // Integer division makes the padding at least one byte: n = 15 gives 16, while n = 16
        // gives 32 and n = 0 still gives 16.
        EXPECT_EQ(cipher->size(), 16 * (n / 16 + 1)) << n;
    }
}

class FailingCipher : public ::testing::Test {
protected:
    CipherSettings platform_;
    // Built after platform_ and torn down before it, so the installed settings outlast the failing
    // cipher.
    test::ScopedCipher failing_;
};

TEST_F(FailingCipher, GivesNoResultAndLogsTheStatus) {
    test::LogCapture log;
    EXPECT_FALSE(QuorvelAES::encryptData(textBytes("1"), textBytes("k"), std::nullopt));
    // The exact status text is part of what is checked, so rewording the log message breaks this
    // test.
    EXPECT_EQ(log.count("[ERROR] failed to encrypt|CCCryptoStatus: -4301"), 1u);
    EXPECT_FALSE(QuorvelAES::encryptBase64String("1", "k", true));
    // The capture keeps counting from the first call. A total of 2 means encryptBase64String added
    // one such line of its own; a second report from the outer layer with the same text would make
    // it 3.
    EXPECT_EQ(log.count("[ERROR] failed to encrypt|CCCryptoStatus: -4301"), 2u);
}

// ---- encryptBase64String and its path form ---------------------------------------------

// Computed with: printf '%s' PHONE | openssl enc -aes-256-cbc -a
//   -K $(printf 'zeltoken-dev-phone-cipher-key-32' | xxd -p) -iv $(printf 'zeltoken-dev-iv!' | xxd
//   -p)
// (openssl breaks its lines with LF where the system puts CR LF).
struct PhoneCase {
    const char* name;
    friend void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.name; }
    std::string phone;
    std::string base64;     // encryptBase64String with separate lines
    std::string encrypted;  // its path form
};

class PhoneCipherKnown : public ::testing::TestWithParam<PhoneCase> {
protected:
    CipherSettings platform_;
};

TEST_P(PhoneCipherKnown, Encrypts) {
    const auto& c = GetParam();
    // The key is passed by hand, but the IV is not: it comes from the settings that platform_
    // installed, so changing either development value invalidates the stored rows.
    const auto base64 =
        QuorvelAES::encryptBase64String(c.phone, platform_.settings.phoneCipherKey, true);
    ASSERT_TRUE(base64);
    EXPECT_EQ(*base64, c.base64);
    // Converts the actual result instead of the stored Base64, so the row covers the whole way
    // from phone text to path text.
    EXPECT_EQ(phonePathForm(*base64), c.encrypted);
}

// The fifty-byte row is the one that needs a line break: 50 bytes are padded to 64, which encode
// to 88 characters, split as 64 and 24. Its path form keeps the CR LF and changes just the plus
// and slash signs.
INSTANTIATE_TEST_SUITE_P(
    OpenSsl, PhoneCipherKnown,
    ::testing::Values(
        PhoneCase{"Empty", "", "7XPXu014q9LqQruvKEmnPQ==", "7XPXu014q9LqQruvKEmnPQ=="},
        PhoneCase{"ElevenDigits", "13800138000",
                  "c+ssWmb3DivXNm2ibcreLg==", "c$ssWmb3DivXNm2ibcreLg=="},
        PhoneCase{"PlusAndSlash", "13900000007",
                  "PN6F/tFke9e/0Myjoc++5Q==", "PN6F-tFke9e-0Myjoc$$5Q=="},
        PhoneCase{"WithBlanksAndSigns", "+86 138-0013-8000",
                  "fS559f4vDCpQBZLfxTxAObKsBFCZ5Jf3uZgHe5Rxy1I=",
                  "fS559f4vDCpQBZLfxTxAObKsBFCZ5Jf3uZgHe5Rxy1I="},
        PhoneCase{"FiftyBytesTwoLines", "12345678901234567890123456789012345678901234567890",
                  "PuVQJil2DTmJhyAumW0++orM22VTzp4vH2kIA52V3DI5JVcPxe4W0+WE3nmjeWKo\r\n"
                  "i7wn8ff49HOIrp5aH6DHHA==",
                  "PuVQJil2DTmJhyAumW0$$orM22VTzp4vH2kIA52V3DI5JVcPxe4W0$WE3nmjeWKo\r\n"
                  "i7wn8ff49HOIrp5aH6DHHA=="}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zel
