/*
 * Checks user names and phones and turns them into accounts, singly or from the text of an import
 * file. parseAccounts cuts the text into lines and each line into user and phone, then leaves the
 * checks to makeAccount, so an imported account meets the same rules as a single one. A failure
 * returns at once and drops the accounts gathered so far.
 */
#include "server/Accounts.h"

#include <algorithm>
#include <unordered_set>

#include "server/PhoneText.h"

namespace zel::server {

namespace {

// Counted in bytes, not characters. The message in makeAccount spells the number out, so the two
// change together.
constexpr std::size_t kPhoneMaxBytes = 64;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    // A carriage return is dropped at the end only, which lets CRLF files parse like LF ones.
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

bool isUserName(std::string_view text) {
    return !text.empty() && text.size() <= kUserNameMaxBytes && isPlainText(text);
}

Result<Account> makeAccount(std::string_view user, std::string_view phone,
                            std::string_view countryCode) {
    using R = Result<Account>;
    if (!isUserName(user)) {
        return R::failure(Errc::BadRequest,
                          "a user name must be 1 to 256 bytes of UTF-8 without control characters");
    }
    if (phone.empty() || phone.size() > kPhoneMaxBytes || !isPlainText(phone)) {
        return R::failure(Errc::BadRequest,
                          "a phone must be 1 to 64 bytes of UTF-8 without control characters");
    }
    std::string key = canonicalPhone(phone, countryCode);
    if (key.empty()) {
        return R::failure(Errc::BadRequest, "a phone must hold a digit");
    }
    return R(Account{std::string(user), std::string(phone), std::move(key)});
}

Result<std::vector<Account>> parseAccounts(std::string_view text, std::string_view countryCode) {
    using R = Result<std::vector<Account>>;
    std::vector<Account> out;
    std::unordered_set<std::string> users;
    std::size_t number = 0;
    // A byte order mark (editors that write CRLF often write one too) is no part of a name.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        // Counted before blank lines and comments are skipped, so the number in an error matches
        // the file.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // A last line without a newline gives npos: the whole rest is the line, and emptying the
        // text ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Only the first blank splits: "bob 138 0013" gives "bob" and "138 0013". Without a blank
        // the phone comes out empty and is refused below.
        const auto blank = std::find_if(line.begin(), line.end(), isBlank);
        const auto userEnd = static_cast<std::size_t>(blank - line.begin());
        const std::string_view phone = trimmed(line.substr(userEnd));
        const std::string where = "line " + std::to_string(number) + ": ";
        if (phone.empty()) {
            return R::failure(Errc::BadRequest, where + "expected USER PHONE");
        }
        auto account = makeAccount(line.substr(0, userEnd), phone, countryCode);
        if (!account) {
            return R::failure(Errc::BadRequest, where + account.error());
        }
        // Names are compared byte for byte; two users may share a phone.
        if (!users.insert(account->user).second) {
            return R::failure(Errc::BadRequest, where + "the user is named on an earlier line");
        }
        out.push_back(std::move(account.value()));
    }
    return R(std::move(out));
}

}  // namespace zel::server
