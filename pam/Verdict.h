#pragma once
// What the service's answer to POST /v2/Verify means, and the checks made before any request.
// Pure functions: the tables of tests/pam/VerdictTest.cpp pin each one.
#include <optional>
#include <string>
#include <string_view>

namespace zel::pam {

enum class Verdict {
    Accepted,       // 200 {"ok":true}
    WrongCode,      // 401 "wrong code", or a code that is not six digits (no request made)
    UsedCode,       // 401 "code already used"
    UnknownUser,    // 404 from the service: no account (or a name no account can have)
    Locked,         // 423: too many wrong codes
    Unavailable,    // no answer, too slow, 5xx, or an answer the module cannot read
    BadKey,         // 401 "unauthorized": the service knows no such key
    Refused,        // 400: the service calls the request malformed
    Misconfigured,  // the arguments or the key file make no request (none was sent)
};

// The stable name of a verdict, for the log ("accepted", "wrong code", ...).
const char* toString(Verdict verdict);

// The verdict of an answer with `status` and `body`. Only a 200 whose body is a JSON object with
// "ok": true is Accepted; a 401 or 404 must carry the service's {"ok": false, "error": text}
// (a proxy's page is no verdict about the user); every other answer is Unavailable.
Verdict verdictOf(long status, std::string_view body);

// Exactly six ASCII digits.
bool isSixDigits(std::string_view code);

// A name an account can have: not empty, at most 256 bytes, valid UTF-8, no control character.
bool isAccountName(std::string_view user);

// The request body {"user": ..., "code": ...}, the name escaped as JSON.
std::string verifyBody(std::string_view user, std::string_view code);

// The answer of the one prompt of mode=password+code: the code is the last six characters,
// the rest the password. std::nullopt when the answer is shorter than six bytes.
struct PasswordAndCode {
    std::string password;
    std::string code;
};
std::optional<PasswordAndCode> splitPasswordAndCode(std::string_view answer);

// `text` fit for one log line: control characters, backslashes and bytes outside ASCII as \xNN,
// at most 64 bytes of the text (then "...").
std::string forLog(std::string_view text);

}  // namespace zel::pam
