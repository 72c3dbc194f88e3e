/*
 * Pure checks on header values already parsed, holding no state; both public functions compare
 * names through sameToken().
 */
#include "server/http/Framing.h"

#include <algorithm>

namespace zel::server {

namespace {

bool sameToken(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds ASCII letters only, whatever the locale: 'C' (67) becomes 'c' (99).
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    // For " chunked\t" begin is 1 and the last kept index 7, so the length is 7 - 1 + 1 = 7.
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

bool framingAccepted(unsigned version, std::span<const std::string_view> transferEncodings,
                     std::size_t contentLengths) {
    // Without a Transfer-Encoding, neither the version nor contentLengths affects the result.
    if (transferEncodings.empty()) {
        return true;
    }
    // Coding names are case-insensitive (RFC 9112 section 7); nothing else is taken.
    return version >= 11 && transferEncodings.size() == 1 && contentLengths == 0 &&
           sameToken(trimmed(transferEncodings.front()), "chunked");
}

bool trailerFieldAccepted(std::string_view name) {
    return !sameToken(name, "Authorization") && !sameToken(name, "Proxy-Authorization");
}

}  // namespace zel::server
