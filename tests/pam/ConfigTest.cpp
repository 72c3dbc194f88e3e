// The module's arguments: what each gives, and every refusal with its reason.
#include "pam/Config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/RowName.h"

namespace zel::pam {
namespace {

// Leaves english at false, so a test sees the Chinese default prompt unless it asks otherwise. The
// result carries either a config or an error text.
ConfigResult parse(std::vector<const char*> args, bool english = false) {
    return parseConfig(args, english);
}

TEST(Config, TheDefaultsOfAMinimalLine) {
    const ConfigResult parsed = parse({"url=https://zel.example:8443", "key_file=/etc/k"});
    // ASSERT and not EXPECT, because the next line dereferences the config, which is empty after a
    // refusal.
    ASSERT_TRUE(parsed.config) << parsed.error;
    const Config& c = *parsed.config;
    // The argument gives only the base of the service; the parser appends /v2/Verify, here after a
    // port with no path.
    EXPECT_EQ(c.verifyUrl, "https://zel.example:8443/v2/Verify");
    EXPECT_EQ(c.keyFile, "/etc/k");
    EXPECT_EQ(c.caFile, "");
    EXPECT_EQ(c.timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(c.mode, Mode::Code);
    EXPECT_EQ(c.skipGroup, "");
    EXPECT_EQ(c.prompt, "动态密码: ");
}

TEST(Config, EveryArgumentTakesEffect) {
    // The optional values all differ from the defaults checked above, so an argument that was
    // accepted but ignored would show. The blank at the end of "Code: " must survive, as it
    // separates the prompt from what the user types.
    const ConfigResult parsed =
        parse({"url=http://127.0.0.1:8080/zel/", "key_file=/k", "ca_file=/ca.pem",
               "timeout_ms=1500", "mode=password+code", "skip_group=robots", "prompt=Code: "});
    ASSERT_TRUE(parsed.config) << parsed.error;
    const Config& c = *parsed.config;
    EXPECT_EQ(c.verifyUrl, "http://127.0.0.1:8080/zel/v2/Verify");  // one slash, kept path
    EXPECT_EQ(c.caFile, "/ca.pem");
    EXPECT_EQ(c.timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(c.mode, Mode::PasswordAndCode);
    EXPECT_EQ(c.skipGroup, "robots");
    EXPECT_EQ(c.prompt, "Code: ");
}

// Mode and language give four default prompts; the fourth pair, code mode in Chinese, is covered
// by the test of the minimal line.
TEST(Config, TheDefaultPromptFollowsModeAndLanguage) {
    EXPECT_EQ(parse({"url=http://h", "key_file=/k"}, true).config->prompt, "One-time password: ");
    EXPECT_EQ(parse({"url=http://h", "key_file=/k", "mode=password+code"}, false).config->prompt,
              "密码后接动态密码: ");
    EXPECT_EQ(parse({"url=http://h", "key_file=/k", "mode=password+code"}, true).config->prompt,
              "Password and one-time password: ");
    // An empty prompt= is the administrator's choice, not a missing one.
    EXPECT_EQ(parse({"url=http://h", "key_file=/k", "prompt="}, true).config->prompt, "");
}

struct Refusal {
    // Serves as the row's test name through RowName, so it keeps to letters: gtest does not accept
    // blanks or punctuation there.
    std::string name;
    // Raw pointers and not strings, so that a row can hold a null argument.
    std::vector<const char*> args;
    std::string reason;  // a part of the error text
};

class ConfigRefusal : public ::testing::TestWithParam<Refusal> {};

// The language passed is not English, yet the reasons are looked for in English: here the flag
// does not translate the error text. A short reason such as "url=" pins only the argument at
// fault, a longer one also the rule it broke.
TEST_P(ConfigRefusal, NamesWhy) {
    const ConfigResult parsed = parseConfig(GetParam().args, false);
    EXPECT_FALSE(parsed.config);
    EXPECT_NE(parsed.error.find(GetParam().reason), std::string::npos) << parsed.error;
}

// Apart from the rows for a missing argument, each row has both required ones, so the refusal
// comes from the one thing the row adds or spoils. A timeout with more digits than a 64-bit
// integer can hold must be refused, not wrapped into range. A line end in the URL could otherwise
// carry an extra header into the request. A second url= is an error and does not replace the
// first, and an unknown argument is refused instead of skipped, so a misspelt option cannot go
// unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigRefusal,
    ::testing::Values(
        Refusal{"NoUrl", {"key_file=/k"}, "url= is missing"},
        Refusal{"NoKeyFile", {"url=http://h"}, "key_file= is missing"},
        Refusal{"EmptyKeyFile", {"url=http://h", "key_file="}, "key_file= names no file"},
        Refusal{"FtpUrl", {"url=ftp://h", "key_file=/k"}, "url="},
        Refusal{"NoHost", {"url=http://", "key_file=/k"}, "url="},
        Refusal{"HostlessPath", {"url=http:///v2", "key_file=/k"}, "url="},
        Refusal{"UpperCaseScheme", {"url=HTTP://h", "key_file=/k"}, "url="},
        Refusal{"Query", {"url=http://h/?x=1", "key_file=/k"}, "without a query"},
        Refusal{"Fragment", {"url=http://h/#x", "key_file=/k"}, "url="},
        Refusal{"Blank", {"url=http://h/a b", "key_file=/k"}, "url="},
        Refusal{"LineEnd", {"url=http://h/\r\nX: y", "key_file=/k"}, "url="},
        Refusal{"NonAscii", {"url=http://h/测试", "key_file=/k"}, "url="},
        Refusal{"ZeroTimeout", {"url=http://h", "key_file=/k", "timeout_ms=0"}, "timeout_ms="},
        Refusal{"NegativeTimeout", {"url=http://h", "key_file=/k", "timeout_ms=-5"}, "timeout_ms="},
        Refusal{"HugeTimeout", {"url=http://h", "key_file=/k", "timeout_ms=600001"}, "timeout_ms="},
        Refusal{"TimeoutWithUnit", {"url=http://h", "key_file=/k", "timeout_ms=5s"}, "timeout_ms="},
        Refusal{"TimeoutOverflow",
                {"url=http://h", "key_file=/k", "timeout_ms=99999999999999999999999"},
                "timeout_ms="},
        Refusal{"OtherMode", {"url=http://h", "key_file=/k", "mode=sms"}, "mode="},
        Refusal{"EmptyGroup", {"url=http://h", "key_file=/k", "skip_group="}, "skip_group="},
        Refusal{"EmptyCaFile", {"url=http://h", "key_file=/k", "ca_file="}, "ca_file="},
        Refusal{"Unknown", {"url=http://h", "key_file=/k", "use_first_pass"}, "unknown argument"},
        Refusal{"UnknownWithValue",
                {"url=http://h", "key_file=/k", "retries=3"},
                "unknown argument retries="},
        Refusal{"NoName", {"url=http://h", "key_file=/k", "=x"}, "unknown argument"},
        Refusal{"Twice", {"url=http://h", "key_file=/k", "url=http://other"}, "given twice"},
        Refusal{"NullArgument", {"url=http://h", "key_file=/k", nullptr}, "unknown argument"}),
    test::RowName());

// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty decides alone. Its language
// part must be exactly "en", followed by nothing or by "_", "." or "@".
TEST(Config, TheLanguageRuleOfTheProduct) {
    struct Row {
        // A null pointer stands for a variable that is not set.
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        bool english;
    };
    // In the row with an empty LC_ALL, en_GB.UTF-8 decides and the Chinese LANG is not consulted.
    // In the last row fr_FR.UTF-8 decides, so the English LANG does not help. "eng" shows that a
    // mere prefix is not enough, and with nothing set the answer is not English.
    const Row rows[] = {
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "en_US.UTF-8", true},
        {nullptr, nullptr, "en", true},
        {nullptr, nullptr, "en.UTF-8", true},
        {nullptr, nullptr, "en@euro", true},
        {nullptr, nullptr, "eng", false},
        {nullptr, nullptr, "zh_CN.UTF-8", false},
        {nullptr, nullptr, "C.UTF-8", false},
        {"zh_CN.UTF-8", nullptr, "en_US.UTF-8", false},  // LC_ALL first
        {"", "en_GB.UTF-8", "zh_CN.UTF-8", true},        // an empty one does not count
        {nullptr, "fr_FR.UTF-8", "en_US.UTF-8", false},
    };
    // A failure prints the three values, with "-" for an unset variable so that it can be told
    // from an empty one.
    for (const Row& row : rows) {
        EXPECT_EQ(isEnglishLocale(row.lcAll, row.lcMessages, row.lang), row.english)
            << (row.lcAll ? row.lcAll : "-") << " " << (row.lcMessages ? row.lcMessages : "-")
            << " " << (row.lang ? row.lang : "-");
    }
}

}  // namespace
}  // namespace zel::pam
