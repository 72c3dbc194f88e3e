// The phone number's path form, decoded; and its masked form for log lines.
#include "server/PhoneText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zel::server {
namespace {

const std::string kKey = "zeltoken-dev-phone-cipher-key-32";
const std::string kIv = "zeltoken-dev-iv!";

struct DecodeCase {
    const char* name;
    std::string pathForm;
    bool ok;
    std::string phone;
};

// Cipher texts computed with `openssl enc -aes-256-cbc -K <hex key> -iv <hex iv> -base64`,
// then "+" replaced by "$" and "/" by "-".
const DecodeCase kDecodes[] = {
    {"ElevenDigits", "EljTgcWJUpHtM5JxKAkGbg==", true, "13812345678"},
    {"BlanksAndPlus", "dqGS1IsBPt$Eo93Gj1h5TJrBLLgdIanuyOIugqvBUpI=", true, "+86 138 1234 5678"},
    {"ChineseText", "KlgZw2nbCQ0kSAcVmxOfEdXPiKQvy43p9Llbf3cUQwE=", true,
     "\xe6\x89\x8b\xe6\x9c\xba"
     "13800000000"},
    {"SixteenBytesTwoBlocks", "PuVQJil2DTmJhyAumW0$$o8qb$ep2kVe$NeooQg9Af4=", true,
     "1234567890123456"},
    {"LineBreakAfter64",
     "Jy60oCK-D$BN6yuQOFpxdg6TckrRpgjwCBm6DM$jEvOajmMvQMFengEZJs$jcOmh\r\n"
     "euSR62ilrs5gh8i842TwiQ==",
     true, std::string(48, '1')},
    {"PlusAndSlashNotMapped", "dqGS1IsBPt+Eo93Gj1h5TJrBLLgdIanuyOIugqvBUpI=", true,
     "+86 138 1234 5678"},
    {"EmptyPhoneRefused", "7XPXu014q9LqQruvKEmnPQ==", false, ""},
    {"TamperedBlock", "FljTgcWJUpHtM5JxKAkGbg==", false, ""},
    {"NotBase64", "not*base64", false, ""},
    {"PartialBlock", "EljTgcWJUpHtM5Jx", false, ""},
    {"Empty", "", false, ""},
};

class PhoneDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PhoneDecodeTest, Decodes) {
    const auto& c = GetParam();
    const auto phone = decodePhonePath(c.pathForm, kKey, kIv);
    ASSERT_EQ(phone.ok(), c.ok) << phone.error();
    if (c.ok) {
        EXPECT_EQ(phone.value(), c.phone);
    } else {
        EXPECT_EQ(phone.code(), Errc::BadRequest);
    }
}

INSTANTIATE_TEST_SUITE_P(PathForms, PhoneDecodeTest, ::testing::ValuesIn(kDecodes),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PhoneTextTest, OtherKeyOrIvDoesNotGiveThePhone) {
    const auto otherKey =
        decodePhonePath("EljTgcWJUpHtM5JxKAkGbg==", "another-key-of-thirty-two-bytes!", kIv);
    EXPECT_FALSE(otherKey.ok() && otherKey.value() == "13812345678");
    const auto otherIv = decodePhonePath("EljTgcWJUpHtM5JxKAkGbg==", kKey, "another-iv-16by!");
    EXPECT_FALSE(otherIv.ok() && otherIv.value() == "13812345678");
}

TEST(PhoneTextTest, Masks) {
    struct Row {
        const char* phone;
        const char* masked;
    };
    const Row rows[] = {
        {"13812345678", "138****5678"},
        {"+8613812345678", "+86****5678"},
        {"12345678", "123****5678"},
        {"1234567", "****67"},
        {"123", "****23"},
        {"12", "****"},
        {"", "****"},
        {"\xe6\x89\x8b\xe6\x9c\xba\xe5\x8f\xb7\xe7\xa0\x81"
         "1234",
         "\xe6\x89\x8b\xe6\x9c\xba\xe5\x8f\xb7****1234"},
        {"\xff\xfe", "****"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(maskPhone(row.phone), row.masked) << row.phone;
    }
}

TEST(PhoneTextTest, CanonicalPhoneKeepsDigitsAndDropsTheCountryCode) {
    struct Row {
        const char* phone;
        const char* countryCode;
        const char* key;
    };
    const Row rows[] = {
        {"13812345678", "86", "13812345678"},
        {"0086 138 1234 5678", "86", "13812345678"},
        {"86123456", "86", "86123456"},  // fewer than seven digits after it: not a country code
        {"861234567", "86", "1234567"},
        {"+1 (415) 555-0100", "1", "4155550100"},
        {"+8613812345678", "", "8613812345678"},  // no country code to drop
        {"tel:", "86", ""},
        {"", "86", ""},
        {"\xe2\x80\x8b", "86", ""},
        {"\xf0\x9d\x9f\x8f", "86", "1"},  // MATHEMATICAL BOLD DIGIT ONE, by NFKC
    };
    for (const auto& row : rows) {
        EXPECT_EQ(canonicalPhone(row.phone, row.countryCode), row.key) << row.phone;
    }
}

TEST(PhoneTextTest, FirstNormalisationsFromManyThreadsAtOnce) {
    // Each case runs in a process of its own, so these are the process's first normalisations:
    // the workers of a freshly started service make them all at once.
    constexpr std::size_t kThreads = 16;
    std::atomic<bool> go{false};
    std::vector<std::string> keys(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            // FULLWIDTH DIGIT ONE, THREE, EIGHT, then ASCII digits.
            keys[t] = canonicalPhone(
                "\xef\xbc\x91\xef\xbc\x93\xef\xbc\x98"
                "12345678",
                "86");
        });
    }
    go.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& key : keys) {
        EXPECT_EQ(key, "13812345678");
    }
}

}  // namespace
}  // namespace zel::server
