#pragma once
// What the service's key files hold (the login servers' verify keys, the events' and the
// webhook's signing keys), one rule for all of them.
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace zel::server {

// A key as a key file holds it: 16 to 256 printable characters, no blank among them.
inline bool plausibleKey(std::string_view key) {
    return key.size() >= 16 && key.size() <= 256 &&
           std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Whether a key file is a plain file that only its owner may read or write (0600 or stricter).
inline bool ownersOnlyKeyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

}  // namespace zel::server
