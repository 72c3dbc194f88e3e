/*
 * Swaps two Base64 characters for others and back, one character at a time.
 */
#include "wire/PhonePath.h"

namespace zel {

std::string phonePathForm(std::string base64) {
    for (char& c : base64) {
        if (c == '+') {
            c = '$';
        } else if (c == '/') {
            c = '-';
        }
    }
    return base64;
}

// Reverses exactly because standard Base64 text has no "$" or "-" of its own; "a-b$" becomes
// "a/b+".
std::string base64FromPhonePath(std::string_view pathForm) {
    std::string base64;
    base64.reserve(pathForm.size());
    for (const char c : pathForm) {
        if (c == '$') {
            base64.push_back('+');
        } else if (c == '-') {
            base64.push_back('/');
        } else if (c != '\r' && c != '\n') {
            base64.push_back(c);
        }
    }
    return base64;
}

}  // namespace zel
