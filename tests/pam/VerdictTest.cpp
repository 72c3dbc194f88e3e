// What each answer of the service means, and the checks made before a request.
#include "pam/Verdict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/RowName.h"

namespace zel::pam {
namespace {

// The tests run tables of inputs through the functions that judge an answer and prepare a request,
// with no server involved. An AnswerRow pairs a status and a body with the verdict that verdictOf
// must give, and the parameterized test compares the two by name. The remaining tests cover the
// checks on codes and account names, the JSON body built from them, the split of a combined
// password and code, and the escaping of names for the log.
struct AnswerRow {
    std::string name;
    long status;
    std::string body;
    Verdict verdict;
};

// An empty fixture that only fixes the parameter type; each row then runs as a test of its own,
// and one failing row does not hide the others.
class VerdictOfAnswer : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(VerdictOfAnswer, IsTheRowsVerdict) {
    // Comparing names makes a failure readable, and it is only as sharp as the names are distinct,
    // which EveryVerdictHasItsOwnName checks. The std::string on one side makes this a comparison
    // of text, whatever kind of string toString returns.
    EXPECT_EQ(toString(verdictOf(GetParam().status, GetParam().body)),
              std::string(toString(GetParam().verdict)));
}

// The service's answers as docs/zelserver.md lists them, and what else a path may bring.
INSTANTIATE_TEST_SUITE_P(
    Rows, VerdictOfAnswer,
    ::testing::Values(
        AnswerRow{"Accepted", 200, R"({"ok":true})", Verdict::Accepted},
        AnswerRow{"AcceptedSpaced", 200, " { \"ok\" : true }\n", Verdict::Accepted},
        AnswerRow{"WrongCode", 401, R"({"ok":false,"error":"wrong code"})", Verdict::WrongCode},
        AnswerRow{"UsedCode", 401, R"({"ok":false,"error":"code already used"})",
                  Verdict::UsedCode},
        AnswerRow{"BadKey", 401, R"({"ok":false,"error":"unauthorized"})", Verdict::BadKey},
        AnswerRow{"NotBound", 404, R"({"ok":false,"error":"phone not bound"})",
                  Verdict::UnknownUser},
        AnswerRow{"NoAccount", 404, R"({"ok":false,"error":"no such user"})", Verdict::UnknownUser},
        AnswerRow{"Locked", 423, R"({"ok":false,"error":"phone locked"})", Verdict::Locked},
        AnswerRow{"Malformed", 400, R"({"ok":false,"error":"expected ..."})", Verdict::Refused},
        AnswerRow{"Unavailable", 503, R"({"ok":false,"error":"database unavailable"})",
                  Verdict::Unavailable},
        AnswerRow{"BadGateway", 502, "<html>bad gateway</html>", Verdict::Unavailable},
        // Never a way in: a 200 that does not say ok true.
        AnswerRow{"OkFalse200", 200, R"({"ok":false})", Verdict::Unavailable},
        AnswerRow{"OkString", 200, R"({"ok":"true"})", Verdict::Unavailable},
        AnswerRow{"OkNumber", 200, R"({"ok":1})", Verdict::Unavailable},
        AnswerRow{"EmptyObject", 200, "{}", Verdict::Unavailable},
        AnswerRow{"Empty200", 200, "", Verdict::Unavailable},
        AnswerRow{"Array200", 200, R"([{"ok":true}])", Verdict::Unavailable},
        AnswerRow{"Html200", 200, "<html>welcome</html>", Verdict::Unavailable},
        AnswerRow{"TrailingGarbage", 200, R"({"ok":true} x)", Verdict::Unavailable},
        AnswerRow{"OkTrueOn204", 204, R"({"ok":true})", Verdict::Unavailable},
        AnswerRow{"OkTrueOn401", 401, R"({"ok":true,"error":"wrong code"})", Verdict::Unavailable},
        // A proxy's 404 or 401 page says nothing about the user or the code.
        AnswerRow{"Html404", 404, "<html>not found</html>", Verdict::Unavailable},
        AnswerRow{"Plain401", 401, "unauthorized", Verdict::Unavailable},
        AnswerRow{"OtherError401", 401, R"({"ok":false,"error":"expired"})", Verdict::Unavailable},
        AnswerRow{"ErrorNotText", 404, R"({"ok":false,"error":7})", Verdict::Unavailable},
        AnswerRow{"NoOk404", 404, R"({"error":"phone not bound"})", Verdict::Unavailable},
        AnswerRow{"Redirect", 302, "", Verdict::Unavailable},
        AnswerRow{"TooMany", 429, R"({"ok":false,"error":"slow down"})", Verdict::Unavailable},
        AnswerRow{"Zero", 0, "", Verdict::Unavailable}),
    test::RowName());

TEST(Verdict, EveryVerdictHasItsOwnName) {
    // The list is kept by hand: a verdict added to the enumeration is checked here only once it is
    // added to this array.
    const Verdict all[] = {Verdict::Accepted,    Verdict::WrongCode, Verdict::UsedCode,
                           Verdict::UnknownUser, Verdict::Locked,    Verdict::Unavailable,
                           Verdict::BadKey,      Verdict::Refused,   Verdict::Misconfigured};
    std::set<std::string> names;
    for (const Verdict v : all) {
        names.insert(toString(v));
    }
    // The set drops duplicates, so its size matches the array's nine entries only if no two names
    // are equal.
    EXPECT_EQ(names.size(), std::size(all));
    EXPECT_EQ(names.count("unknown"), 0u);
}

TEST(Verdict, SixDigitsExactly) {
    // A code is text and not a number, so leading zeros count.
    for (const char* good : {"000000", "123456", "999999"}) {
        EXPECT_TRUE(isSixDigits(good)) << good;
    }
    // Signs and leading blanks are here because a number parser would accept them. Several rows
    // are six characters long, such as the one ending in a line feed, so counting characters is
    // not enough; the full-width digits are digits to a reader but not in ASCII.
    for (const char* bad : {"", "12345", "1234567", "12345a", " 12345", "123456 ", "12 456",
                            "-12345", "+12345", "１２３４５６", "12345\n"}) {
        EXPECT_FALSE(isSixDigits(bad)) << bad;
    }
    // The explicit length keeps the zero byte in the string, giving six characters of which five
    // are digits.
    EXPECT_FALSE(isSixDigits(std::string("12345\0", 6)));
}

TEST(Verdict, AccountNames) {
    for (const char* good :
         {"alice", "a", "first.last@example.com", "张伟", "user name", "🙂", "o'brien\"x"}) {
        EXPECT_TRUE(isAccountName(good)) << good;
    }
    // 256 is the last length accepted. One-byte letters do not tell whether the limit counts bytes
    // or characters.
    EXPECT_TRUE(isAccountName(std::string(256, 'a')));
    EXPECT_FALSE(isAccountName(std::string(257, 'a')));
    // Beside the empty name and the control characters, the rows hold bytes that are not valid
    // UTF-8: an overlong form, a surrogate, a value past the last code point and a character cut
    // short.
    for (const char* bad : {"", "a\nb", "a\rb", "a\tb", "\x1b[31m", "a\x7f", "\xc2\x85", "\xff",
                            "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xbd"}) {
        // The refused name is printed through forLog so that its control bytes do not reach the
        // terminal as they are.
        EXPECT_FALSE(isAccountName(bad)) << forLog(bad);
    }
    EXPECT_FALSE(isAccountName(std::string("a\0b", 3)));
}

TEST(Verdict, TheBodyCarriesTheNameEscaped) {
    for (const std::string& user :
         std::vector<std::string>{"alice", "a\"b", "a\\b", "x\",\"user\":\"root", "张伟"}) {
        const std::string body = verifyBody(user, "123456");
        const nlohmann::json parsed = nlohmann::json::parse(body);
        EXPECT_EQ(parsed.size(), 2u) << body;
        // This is the check that catches a missing escape. With the name that contains a user
        // member of its own, unescaped text would parse to an object with the key given twice,
        // which still has two members, but whose user is root.
        EXPECT_EQ(parsed.at("user"), user) << body;
        EXPECT_EQ(parsed.at("code"), "123456") << body;
    }
    // Bytes that are not UTF-8 never throw; no such name reaches a request (isAccountName).
    EXPECT_NO_THROW((void)verifyBody("\xff", "123456"));
}

TEST(Verdict, PasswordAndCodeSplitAtTheLastSix) {
    struct Row {
        std::string answer;
        bool split;
        std::string password;
        std::string code;
    };
    // The cut is counted from the end, so digits in the password do not matter: twelve digits
    // split into six and six. Exactly six characters give an empty password, which is still a
    // split; fewer than six give none.
    const Row rows[] = {
        {"hunter2123456", true, "hunter2", "123456"},
        {"123456", true, "", "123456"},
        {"pass word 654321", true, "pass word ", "654321"},
        {"密码123456", true, "密码", "123456"},
        {"123456789012", true, "123456", "789012"},
        {"12345", false, "", ""},
        {"", false, "", ""},
    };
    for (const Row& row : rows) {
        const auto split = splitPasswordAndCode(row.answer);
        // For rows that do not split, the two empty strings are placeholders and are not compared.
        ASSERT_EQ(split.has_value(), row.split) << row.answer;
        if (split) {
            EXPECT_EQ(split->password, row.password) << row.answer;
            EXPECT_EQ(split->code, row.code) << row.answer;
        }
    }
}

TEST(Verdict, ALogLineCannotBeForged) {
    EXPECT_EQ(forLog("alice"), "alice");
    // The line feed turns into four visible characters, so the forged text stays on the line of
    // the name it came with.
    EXPECT_EQ(forLog("a\nuser root: accepted"), "a\\x0auser root: accepted");
    EXPECT_EQ(forLog("\x1b[2J"), "\\x1b[2J");
    EXPECT_EQ(forLog("a\\x0a"), "a\\x5cx0a");  // an escape typed in is not one
    // Bytes outside ASCII are escaped one by one, so this three-byte character takes twelve
    // characters in the log.
    EXPECT_EQ(forLog("张"), "\\xe5\\xbc\\xa0");
    EXPECT_EQ(forLog("%s%n"), "%s%n");  // logged through "%s", never as a format
    // A cut name shows that it was cut: 100 letters come out as 64 and three dots, 67 in all.
    EXPECT_EQ(forLog(std::string(100, 'x')), std::string(64, 'x') + "...");
}

}  // namespace
}  // namespace zel::pam
