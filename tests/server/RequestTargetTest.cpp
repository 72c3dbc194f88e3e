// The raw request target as the service reads it: activation and code request paths, queries,
// percent escapes and odd bytes.
#include "server/RequestTarget.h"

#include <gtest/gtest.h>

namespace zel::server {
namespace {

// Feeds raw request targets to the parser and compares the parts it takes out. A target with a
// comma and a six-digit code is an activation and may carry a query; one with the phone part alone
// is a code request and may not. The phone part is percent-decoded but stays encrypted, whereas
// query values are kept as sent. The later tests call the smaller helpers for the ASCII check,
// percent decoding, splitting and query lookup directly.
struct TargetCase {
    const char* name;
    std::string target;
    bool ok;
    ActivationKind kind;
    std::string phone;
    std::string code;
    std::string device, platform, model, version;
};

// The activation template "/v2/Activation/%@,%@/?device=ios&platform=ios&model=%@&version=%@"
// and the code request "/v2/Activation/%@", with the alphabet of the phone's path form.
// One row per line reads best here.
// clang-format off
const TargetCase kTargets[] = {
    {"CodeRequest", "/v2/Activation/EljTgcWJUpHtM5JxKAkGbg==", true, ActivationKind::CodeRequest, "EljTgcWJUpHtM5JxKAkGbg==", "", "", "", "", ""},
    {"CodeRequestDollarDash", "/v2/Activation/Jy60oCK-D$BN6yuQ==", true, ActivationKind::CodeRequest, "Jy60oCK-D$BN6yuQ==", "", "", "", "", ""},
    {"CodeRequestPercentEscapes", "/v2/Activation/Elj%2BTg%3D%3D", true, ActivationKind::CodeRequest, "Elj+Tg==", "", "", "", "", ""},
    {"Activation", "/v2/Activation/EljTgcWJUpHtM5JxKAkGbg==,012345/" "?device=ios&platform=ios&model=ThinkPad_X1&version=12", true, ActivationKind::Activation, "EljTgcWJUpHtM5JxKAkGbg==", "012345", "ios", "ios", "ThinkPad_X1", "12"},
    {"ActivationPlusStaysPlus", "/v2/Activation/Abc=,999999/?model=a+b&version=1%202", true, ActivationKind::Activation, "Abc=", "999999", "", "", "a+b", "1%202"},
    {"ActivationEqualsInValue", "/v2/Activation/Abc=,000000/?version=1=2&device=", true, ActivationKind::Activation, "Abc=", "000000", "", "", "", "1=2"},
    {"ActivationWithoutQuery", "/v2/Activation/Abc=,123456/", true, ActivationKind::Activation, "Abc=", "123456", "", "", "", ""},
    {"ActivationUnknownKeyIgnored", "/v2/Activation/Abc=,123456/?x=1&&device=d", true, ActivationKind::Activation, "Abc=", "123456", "d", "", "", ""},
    {"OtherPrefix", "/v1/Activation/Abc=", false, {}, "", "", "", "", "", ""},
    {"PrefixOnly", "/v2/Activation/", false, {}, "", "", "", "", "", ""},
    {"CodeRequestWithQuery", "/v2/Activation/Abc=?device=ios", false, {}, "", "", "", "", "", ""},
    {"CodeRequestTrailingSlash", "/v2/Activation/Abc=/", false, {}, "", "", "", "", "", ""},
    {"ActivationNoTrailingSlash", "/v2/Activation/Abc=,123456?device=ios", false, {}, "", "", "", "", "", ""},
    {"ActivationFiveDigits", "/v2/Activation/Abc=,12345/", false, {}, "", "", "", "", "", ""},
    {"ActivationSevenDigits", "/v2/Activation/Abc=,1234567/", false, {}, "", "", "", "", "", ""},
    {"ActivationLetterInCode", "/v2/Activation/Abc=,12a456/", false, {}, "", "", "", "", "", ""},
    {"ActivationEmptyPhone", "/v2/Activation/,123456/", false, {}, "", "", "", "", "", ""},
    {"ActivationRepeatedKey", "/v2/Activation/Abc=,123456/?model=a&model=b", false, {}, "", "", "", "", "", ""},
    {"ActivationEscapeTakenAsSent", "/v2/Activation/Abc=,123456/?model=a%0Ab&device=%FF", true, ActivationKind::Activation, "Abc=", "123456", "%FF", "", "a%0Ab", ""},
    {"ActivationInvalidUtf8", "/v2/Activation/Abc=,123456/?model=a\xff", false, {}, "", "", "", "", "", ""},
    {"ActivationOverlongUtf8", "/v2/Activation/Abc=,123456/?model=\xc0\xaf", false, {}, "", "", "", "", "", ""},
    {"ActivationRawControl", "/v2/Activation/Abc=,123456/?model=a\x1b[2Jb", false, {}, "", "", "", "", "", ""},
    {"ActivationRawC1Control", "/v2/Activation/Abc=,123456/?model=a\xc2\x9b", false, {}, "", "", "", "", "", ""},
    {"ActivationUtf8Model", "/v2/Activation/Abc=,123456/?model=\xe6\x89\x8b", true, ActivationKind::Activation, "Abc=", "123456", "", "", "\xe6\x89\x8b", ""},
    {"ActivationLonePercentIsACharacter", "/v2/Activation/Abc=,123456/?model=100%&version=%G1", true, ActivationKind::Activation, "Abc=", "123456", "", "", "100%", "%G1"},
    {"PhoneBrokenEscape", "/v2/Activation/Abc%3", false, {}, "", "", "", "", "", ""},
    {"ActivationSlashInPhone", "/v2/Activation/A/b,123456/", false, {}, "", "", "", "", "", ""},
    {"ActivationLongField", "/v2/Activation/Abc=,123456/?model=" + std::string(129, 'm'), false, {}, "", "", "", "", "", ""},
};
// clang-format on

class ActivationTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ActivationTargetTest, Parses) {
    const auto& c = GetParam();
    const auto parsed = parseActivationTarget(c.target);
    // Has to be an ASSERT: it ends the test on a mismatch, so the field checks below never read a
    // result that holds no value.
    ASSERT_EQ(parsed.ok(), c.ok) << c.target << ": " << parsed.error();
    // In refused rows the kind and text columns are mere fillers and are not compared.
    if (!c.ok) {
        EXPECT_EQ(parsed.code(), Errc::BadRequest) << c.target;
        return;
    }
    EXPECT_EQ(parsed->kind, c.kind);
    // Escapes are resolved here, so Elj%2BTg%3D%3D arrives as Elj+Tg==. A broken escape such as %3
    // at the end refuses the whole target.
    EXPECT_EQ(parsed->encryptedPhone, c.phone);
    // Empty for a code request. In an activation it is exactly six digits with leading zeros kept,
    // as in 012345, which is why it is text and not a number.
    EXPECT_EQ(parsed->code, c.code);
    // A key that is absent and a key with an empty value both give an empty field. Unknown keys
    // and empty pairs, as in x=1&&device=d, are passed over, but a repeated known key refuses the
    // target.
    EXPECT_EQ(parsed->device, c.device);
    EXPECT_EQ(parsed->platform, c.platform);
    // Taken as sent: a+b keeps its plus, a%0Ab stays five characters, and a lone percent sign is
    // allowed. Raw control characters and invalid UTF-8 are refused, and so is a value of 129
    // bytes.
    EXPECT_EQ(parsed->model, c.model);
    // The pair is split at its first equals sign, so version=1=2 gives 1=2.
    EXPECT_EQ(parsed->version, c.version);
}

// GoogleTest builds the test names from these, so a row's name must be unique and free of blanks
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Targets, ActivationTargetTest, ::testing::ValuesIn(kTargets),
                         [](const auto& row) { return std::string(row.param.name); });

// The accepted range runs from just above the blank up to the tilde: a blank is refused although
// it prints, and so is 0x7f. Empty text passes, as it holds no bad byte.
TEST(RequestTargetTest, PrintableAsciiOnly) {
    EXPECT_TRUE(isPrintableAscii("/v2/Activation/Abc$-=,123456/?a=b&c=~"));
    EXPECT_TRUE(isPrintableAscii(""));
    // The last sample needs its explicit length of 4; built from the literal alone, the string
    // would end at the NUL and become the harmless /a.
    for (const std::string& bad :
         {std::string("/a b"), std::string("/a\tb"), std::string("/a\r\n"), std::string("/a\x7f"),
          std::string("/\xe6\x89\x8b"), std::string("/a\0b", 4)}) {
        // PrintToString escapes control bytes, which keeps a failure message readable.
        EXPECT_FALSE(isPrintableAscii(bad)) << ::testing::PrintToString(bad);
    }
}

TEST(RequestTargetTest, PercentDecoding) {
    // Hex digits count in either case, and a plus is not turned into a blank as form decoding
    // would do.
    EXPECT_EQ(percentDecode("a%2Bb%2fc+d"), "a+b/c+d");
    EXPECT_EQ(percentDecode("%E6%89%8B"), "\xe6\x89\x8b");
    // A decoded NUL is an ordinary byte of the result, so the expected string is given its length
    // of 1.
    EXPECT_EQ(percentDecode("%00"), std::string("\0", 1));
    EXPECT_EQ(percentDecode(""), "");
    // A percent sign needs two hex digits after it. If they are cut off or either one is wrong,
    // the call gives no value at all, not a partly decoded text.
    for (const char* broken : {"%", "%4", "a%", "%G1", "%1G", "%%"}) {
        EXPECT_FALSE(percentDecode(broken)) << broken;
    }
}

TEST(RequestTargetTest, SplitAndQueryValue) {
    // The first question mark divides path from query; a later one belongs to the query.
    EXPECT_EQ(splitTarget("/p?q=1?x").first, "/p");
    EXPECT_EQ(splitTarget("/p?q=1?x").second, "q=1?x");
    EXPECT_EQ(splitTarget("/p").second, "");
    EXPECT_EQ(queryValue("/lookup?id=1000000001", "id"), "1000000001");
    EXPECT_EQ(queryValue("/lookup?country=cn&id=42", "id"), "42");
    // A repeated key gives no value, rather than the first or the last, so an ambiguous query
    // looks the same as one without the key.
    EXPECT_FALSE(queryValue("/lookup?id=1&id=2", "id"));
    EXPECT_FALSE(queryValue("/lookup", "id"));
    // Unlike percentDecode, the lookup does not interpret escapes, so a malformed one is not an
    // error here.
    EXPECT_EQ(queryValue("/lookup?id=%G", "id"), "%G") << "taken as sent";
}

}  // namespace
}  // namespace zel::server
