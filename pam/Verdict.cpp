/*
 * Holds the rules on both sides of the request, without state or I/O. Before it,
 * splitPasswordAndCode cuts a joint answer, isAccountName and isSixDigits decide whether anything
 * may be sent, and verifyBody writes the JSON. After it, verdictOf reads status and body together
 * into one Verdict. toString and forLog make the texts for the log. Malformed input shows in the
 * results, not as a JSON exception.
 */
#include "pam/Verdict.h"

#include <nlohmann/json.hpp>

namespace zel::pam {

namespace {

// The service's refusal: {"ok": false, "error": text}; gives the text.
std::optional<std::string> refusalText(const nlohmann::json& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto ok = json.find("ok");
    const auto error = json.find("error");
    // The end tests come before the values are read. An "ok" that is true or not a boolean makes
    // this no refusal, whatever "error" says.
    if (ok == json.end() || !ok->is_boolean() || ok->get<bool>() || error == json.end() ||
        !error->is_string()) {
        return std::nullopt;
    }
    return error->get<std::string>();
}

// The length of the UTF-8 sequence that starts at `text[i]`, 0 when it is not a valid one
// (overlong forms, surrogates and code points past U+10FFFF are not).
std::size_t utf8Length(std::string_view text, std::size_t i) {
    // Unsigned, because a plain char may be negative from 0x80 up and would spoil the comparisons
    // and shifts.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    // The smallest code point that needs this length; a lower one is overlong. C0 AF decodes to
    // 0x2F, below 0x80, and gives 0.
    unsigned min = 0;
    unsigned cp = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, cp = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and must be caught before its bytes
    // are read.
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        // Each following byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (at(i + k) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

const char* toString(Verdict verdict) {
    switch (verdict) {
        case Verdict::Accepted:
            return "accepted";
        case Verdict::WrongCode:
            return "wrong code";
        case Verdict::UsedCode:
            return "code already used";
        case Verdict::UnknownUser:
            return "no account";
        case Verdict::Locked:
            return "locked";
        case Verdict::Unavailable:
            return "service unavailable";
        case Verdict::BadKey:
            return "key refused by the service";
        case Verdict::Refused:
            return "request refused as malformed";
        case Verdict::Misconfigured:
            return "misconfigured";
    }
    // Reached only by a value outside the enum.
    return "unknown";
}

Verdict verdictOf(long status, std::string_view body) {
    // No callback and no exceptions: a body that is not JSON, an empty one included, gives a
    // discarded value.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        return Verdict::Unavailable;
    }
    if (status == 200) {
        if (json.is_object()) {
            const auto ok = json.find("ok");
            // Only the boolean true counts; 1 or "true" does not. A 200 that says anything else is
            // Unavailable, not a wrong code.
            if (ok != json.end() && ok->is_boolean() && ok->get<bool>()) {
                return Verdict::Accepted;
            }
        }
        return Verdict::Unavailable;
    }
    const std::optional<std::string> refusal = refusalText(json);
    if (!refusal) {
        return Verdict::Unavailable;
    }
    switch (status) {
        case 400:
            return Verdict::Refused;
        case 401:
            // Three meanings share status 401, so the exact text decides. If the service words one
            // differently, it becomes Unavailable here.
            if (*refusal == "wrong code") {
                return Verdict::WrongCode;
            }
            if (*refusal == "code already used") {
                return Verdict::UsedCode;
            }
            if (*refusal == "unauthorized") {
                return Verdict::BadKey;
            }
            return Verdict::Unavailable;
        case 404:
            return Verdict::UnknownUser;
        case 423:
            return Verdict::Locked;
        default:
            return Verdict::Unavailable;
    }
}

bool isSixDigits(std::string_view code) {
    if (code.size() != 6) {
        return false;
    }
    for (const char c : code) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool isAccountName(std::string_view user) {
    // Counts bytes, not characters: 85 characters of three bytes (255) pass, 86 (258) do not.
    if (user.empty() || user.size() > 256) {
        return false;
    }
    for (std::size_t i = 0; i < user.size();) {
        const auto byte = static_cast<unsigned char>(user[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
        const std::size_t length = utf8Length(user, i);
        if (length == 0) {
            return false;
        }
        // C1 controls (U+0080 to U+009F) are two bytes, C2 80 to C2 9F.
        if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(user[i + 1]) < 0xA0) {
            return false;
        }
        // Steps over the whole sequence, so `byte` is a first byte each time round.
        i += length;
    }
    return true;
}

std::string verifyBody(std::string_view user, std::string_view code) {
    const nlohmann::json body = {{"user", std::string(user)}, {"code", std::string(code)}};
    // The name is valid UTF-8 (isAccountName); anything else is replaced, never thrown over.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PasswordAndCode> splitPasswordAndCode(std::string_view answer) {
    if (answer.size() < 6) {
        return std::nullopt;
    }
    // Counts bytes from the end: "pass123456" has 10, so the cut at 4 gives "pass" and "123456".
    // Six bytes exactly give an empty password. Whether the tail is digits is left to isSixDigits.
    const std::size_t cut = answer.size() - 6;
    return PasswordAndCode{std::string(answer.substr(0, cut)), std::string(answer.substr(cut))};
}

std::string forLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    constexpr std::size_t kMax = 64;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a typed "\x0a" cannot be taken for an escaped line
        // break. Each byte gives at most four characters, so the result stays within 64 * 4 + 3 =
        // 259.
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (text.size() > kMax) {
        out += "...";
    }
    return out;
}

}  // namespace zel::pam
