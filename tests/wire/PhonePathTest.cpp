#include "wire/PhonePath.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

TEST(PhonePath, ReplacesOnlyThePlusAndTheSlash) {
    EXPECT_EQ(phonePathForm("ab+/cd=="), "ab$-cd==");
    EXPECT_EQ(phonePathForm("++//"), "$$--");
    // The line breaks of the 64-character lines stay: the request path carries them as sent.
    EXPECT_EQ(phonePathForm("a+\r\nb/"), "a$\r\nb-");
    EXPECT_EQ(phonePathForm(""), "");
}

TEST(PhonePath, TheReceivingSideGetsTheBase64BackWithoutLineBreaks) {
    const std::string base64 =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/"
        "\r\nAAAA+/+/==";
    EXPECT_EQ(base64FromPhonePath(phonePathForm(base64)),
              "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/AAAA+/+/==");
    EXPECT_EQ(base64FromPhonePath("$-\n$\r-"), "+/+/");
    EXPECT_EQ(base64FromPhonePath(""), "");
}

}  // namespace
}  // namespace zel
