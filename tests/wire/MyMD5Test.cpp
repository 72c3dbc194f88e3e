/*
 * Pins the text that MyMD5::md5 gives for known input, and the form of that text. The Md5Case rows
 * run through one parameterised test that compares the result with a stored digest. Two of the
 * rows hold a zero byte and expect the digest of the bytes before it, so the result differs from
 * plain MD5 on such input. A separate test checks length and digits rather than values.
 */
#include <gtest/gtest.h>

#include <string>

#include "wire/MyMD5.h"

namespace zel {
namespace {

struct Md5Case {
    const char* name;
    // gtest finds this through argument-dependent lookup and prints the row's name; without it a
    // failure would show the object's raw bytes.
    friend void PrintTo(const Md5Case& c, std::ostream* os) { *os << c.name; }
    // A std::string, so that a row can carry a zero byte: std::string("abc\0def", 7) keeps all
    // seven bytes, while a bare literal would end at the zero and test nothing new.
    std::string text;
    const char* digest;
};

class MyMD5Known : public ::testing::TestWithParam<Md5Case> {};

TEST_P(MyMD5Known, Digest) {
    EXPECT_EQ(MyMD5::md5(GetParam().text), GetParam().digest);
}

// RFC 1321 appendix A.5 test suite.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, MyMD5Known,
    ::testing::Values(
        Md5Case{"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        Md5Case{"A", "a", "0cc175b9c0f1b6a831c399e269772661"},
        Md5Case{"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        Md5Case{"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        Md5Case{"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        Md5Case{"AlphaNumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "d174ab98d277d9f5a5611c2c9f419d9f"},
        Md5Case{"Digits80",
                "1234567890123456789012345678901234567890123456789012345678901234567890123456"
                "7890",
                "57edf4a22be3c955ac49da2e2107b67a"}),
    [](const auto& row) { return std::string(row.param.name); });

// Computed with python3 hashlib.md5 over the UTF-8 bytes (and the bytes before the zero byte).
INSTANTIATE_TEST_SUITE_P(Python, MyMD5Known,
                         ::testing::Values(Md5Case{"Utf8", "\xe6\x89\x8b\xe6\x9c\xba",
                                                   "9f9d36327d96efaefe09f6bda9796531"},
                                           Md5Case{"StopsAtZeroByte", std::string("abc\0def", 7),
                                                   "900150983cd24fb0d6963f7d28e17f72"},
                                           Md5Case{"LeadingZeroByte", std::string("\0abc", 4),
                                                   "d41d8cd98f00b204e9800998ecf8427e"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(MyMD5, IsThirtyTwoLowercaseHexDigits) {
    for (const std::string text : {"", "x", "\xff\xfe", "PN6F-tFke9e-0Myjoc$$5Q=="}) {
        const std::string digest = MyMD5::md5(text);
        // Sixteen digest bytes at two digits each. A byte below 16 must keep its leading zero, as
        // in the digest of "a", which starts with 0c.
        ASSERT_EQ(digest.size(), 32u) << text;
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    }
}

}  // namespace
}  // namespace zel
