/*
 * Checks the encryption of phone numbers into the text form sent as a number: AES-256-CBC, then
 * base64 with "$" and "-" in place of "+" and "/". Known numbers pin the exact output, and a table
 * over 96 input lengths pins size, padding and line breaks. The fixture's platform supplies the
 * key and IV, and a test that changes them in the settings sees the change on the next call. A
 * cipher failure is forced for the length of one scope and must give an empty result and one log
 * line.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "platform/Crypto.h"
#include "service/MavTools.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/FailingCipher.h"
#include "tests/support/LogCapture.h"
#include "wire/QuorvelAES.h"

namespace zel {
namespace {

// "0123456789" repeated, cut to n bytes.
std::string digitsText(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += static_cast<char>('0' + i % 10);
    }
    return text;
}

class PhoneCipher : public ::testing::Test {
protected:
    test::ServiceTestPlatform platform_;  // the compiled-in development key and IV
};

TEST_F(PhoneCipher, KnownNumbers) {
    // Computed with: printf '%s' PHONE | openssl enc -aes-256-cbc -a
    //   -K $(printf 'zeltoken-dev-phone-cipher-key-32' | xxd -p) -iv $(printf 'zeltoken-dev-iv!' |
    //   xxd -p), then "+" as "$" and "/" as "-".
    EXPECT_EQ(MavTools::ComputePhoneNumberAes("13800138000"), "c$ssWmb3DivXNm2ibcreLg==");
    EXPECT_EQ(MavTools::ComputePhoneNumberAes("13900000007"), "PN6F-tFke9e-0Myjoc$$5Q==");
}

TEST_F(PhoneCipher, AFailingCipherGivesNoNumberAndLogsTheStatus) {
    // Encryption fails for as long as this object lives, so it has to be in place before the call
    // below.
    const test::ScopedCipher failing;
    test::LogCapture log;
    EXPECT_FALSE(MavTools::ComputePhoneNumberAes("13800138000"));
    EXPECT_EQ(log.count("[ERROR] failed to encrypt|CCCryptoStatus: -4301"), 1u);
}

TEST_F(PhoneCipher, UsesThePhoneCipherIvOfTheSettings) {
    const auto before = MavTools::ComputePhoneNumberAes("13800138000");
    platform_.settings.phoneCipherIv = "another-iv-16by!";
    const auto after = MavTools::ComputePhoneNumberAes("13800138000");
    ASSERT_TRUE(before && after);
    EXPECT_NE(*before, *after);
    platform_.settings.phoneCipherKey = "another-key-of-thirty-two-bytes!";
    // Compared with the result under the new IV, not the first one, so the key is the one thing
    // that differs.
    EXPECT_NE(MavTools::ComputePhoneNumberAes("13800138000"), after);
}

TEST_F(PhoneCipher, LengthTableAndAlphabet) {
    // Phone text bytes -> encrypted phone number characters, and where CR LF stands.
    for (std::size_t n = 0; n < 96; ++n) {
        const std::string phone = digitsText(n);
        const auto encrypted = MavTools::ComputePhoneNumberAes(phone);
        ASSERT_TRUE(encrypted) << n;
        const std::string& e = *encrypted;
        // Padding always adds 1 to 16 bytes, so n bytes encrypt to (n / 16 + 1) * 16, and base64
        // turns each started group of 3 into 4 characters. For n = 48 that is 64 bytes, 88
        // characters, plus one CR LF after the 64th: 90. For n = 80 it is 96 bytes and 128
        // characters, two full lines with a break between them and none at the end: 130.
        const std::size_t expected[] = {24, 44, 64, 90, 110, 130};
        ASSERT_EQ(e.size(), expected[n / 16]) << n;
        EXPECT_EQ(e.find_first_of("+/"), std::string::npos) << n << " " << e;
        EXPECT_EQ(e.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789$-=\r\n"),
                  std::string::npos)
            << n;
        if (n < 48) {
            EXPECT_EQ(e.find('\r'), std::string::npos) << n;
        } else {
            EXPECT_EQ(e.find("\r\n"), 64u) << n;
            EXPECT_EQ(e.find("\r\n", 65), std::string::npos) << n;
        }
        // The "=" count follows the encrypted size modulo 3: 16 and 64 bytes leave 1 and end in
        // "==", 32 and 80 leave 2 and end in one "=", 48 and 96 leave none.
        switch (n / 16) {
            case 0:
            case 3:
                EXPECT_EQ(e.substr(e.size() - 2), "==") << n;
                break;
            case 1:
            case 4:
                EXPECT_EQ(e.back(), '=') << n;
                EXPECT_NE(e[e.size() - 2], '=') << n;
                break;
            default:
                EXPECT_EQ(e.find('='), std::string::npos) << n;
        }
        EXPECT_EQ(MavTools::ComputePhoneNumberAes(phone), encrypted) << "deterministic " << n;
    }
}

}  // namespace
}  // namespace zel
