// The accounts' import file and the checks of a user name and a phone.
#include "server/Accounts.h"

#include <gtest/gtest.h>

#include <string>

namespace zel::server {
namespace {

TEST(AccountsTest, AnImportReadsEveryFormOfALine) {
    const auto accounts = parseAccounts(
        "# the VPN's users\r\n"
        "alice 13812345678\n"
        "\n"
        "   \t\n"
        "bob\t+86 138-1234-5678  \r\n"
        "  carol   0086 138 1234 5678\n"
        "张三 ８６１３９１２３４５６７８",  // no final line end
        "86");
    ASSERT_TRUE(accounts) << accounts.error();
    ASSERT_EQ(accounts->size(), 4U);
    const Account expected[] = {{"alice", "13812345678", "13812345678"},
                                {"bob", "+86 138-1234-5678", "13812345678"},
                                {"carol", "0086 138 1234 5678", "13812345678"},
                                {"张三", "８６１３９１２３４５６７８", "13912345678"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(accounts.value()[i].user, expected[i].user) << i;
        EXPECT_EQ(accounts.value()[i].phone, expected[i].phone) << i;
        EXPECT_EQ(accounts.value()[i].key, expected[i].key) << i;
    }
    EXPECT_TRUE(parseAccounts("", "86").value().empty());
}

// The attack of an editor: a file saved with a byte order mark (as CRLF files often are) gave
// its first user an invisible U+FEFF before the name, so that "alice" had no account and the
// listing showed one that looked like hers.
TEST(AccountsTest, AByteOrderMarkIsNoPartOfTheFirstName) {
    const auto accounts = parseAccounts(
        "\xEF\xBB\xBF"
        "alice 13812345678\r\nbob 13912345678\r\n",
        "86");
    ASSERT_TRUE(accounts) << accounts.error();
    ASSERT_EQ(accounts->size(), 2U);
    EXPECT_EQ(accounts.value()[0].user, "alice");
    EXPECT_EQ(accounts.value()[1].user, "bob");
}

TEST(AccountsTest, ABadLineRefusesTheWholeFileNamingItsNumber) {
    const std::string good = "alice 13812345678\n# comment\n";  // lines 1 and 2
    struct Row {
        const char* name;
        std::string line;
    };
    const Row rows[] = {
        {"NoPhone", "bob"},
        {"NoPhoneButBlanks", "bob \t "},
        {"PhoneWithoutDigit", "bob tel:+"},
        {"ControlInPhone", std::string("bob 138\x01") + "12345678"},
        {"ControlInUser", std::string("b\x7fob 13812345678")},
        {"C1InUser", "b\xc2\x85ob 13812345678"},
        {"NotUtf8", "b\xffob 13812345678"},
        {"UserTooLong", std::string(kUserNameMaxBytes + 1, 'u') + " 13812345678"},
        {"PhoneTooLong", "bob " + std::string(65, '1')},
        {"UserTwice", "alice 13900000000"},
    };
    for (const auto& row : rows) {
        const auto parsed = parseAccounts(good + row.line + "\nzed 13900000000\n", "86");
        ASSERT_FALSE(parsed) << row.name;
        EXPECT_EQ(parsed.error().rfind("line 3: ", 0), 0U) << row.name << ": " << parsed.error();
    }
    EXPECT_TRUE(parseAccounts(good + std::string(kUserNameMaxBytes, 'u') + " 13812345678", "86"))
        << "the longest name";
}

}  // namespace
}  // namespace zel::server
