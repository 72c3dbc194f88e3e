/*
 * Loads an HMAC key from a file only its owner may read, trims it and checks it, then uses it to
 * sign message bodies.
 */
#include "server/net/BodySigner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Crypto.h"
#include "platform/FileIo.h"
#include "server/net/KeyFile.h"

namespace zel::server {

Result<BodySigner> BodySigner::load(const std::filesystem::path& path, const std::string& setting) {
    using R = Result<BodySigner>;
    const std::string where = "setting " + setting + ": " + path.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return R::failure(fileio::errnoKind(errno),
                          where + ": cannot read: " + std::strerror(errno));
    }
    if (!ownersOnlyKeyFile(st)) {
        return R::failure(Errc::PermissionDenied,
                          where + " must be a file of mode 0600 or stricter");
    }
    auto text = fileio::readWhole(path, {true, 4096});
    if (!text) {
        return R::failure(text.code(), where + ": cannot read: " + text.error());
    }
    std::string key = std::move(text.value());
    // One final newline goes first, then any trailing blanks: "key \r\n" becomes "key". A second
    // line would stay in the text and be judged by plausibleKey with the rest.
    if (!key.empty() && key.back() == '\n') {
        key.pop_back();
    }
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
        key.pop_back();
    }
    if (!plausibleKey(key)) {
        return R::failure(Errc::BadSetting,
                          where + " must hold one key of 16 to 256 printable characters");
    }
    return BodySigner(std::move(key));
}

std::string BodySigner::signature(std::string_view body) const {
    // The 32-byte digest gives 64 hex digits, so the result is 71 characters with its prefix,
    // whatever the body's length.
    return "sha256=" +
           crypto::toHex(crypto::hmacSha256(crypto::bytesOf(key_), crypto::bytesOf(body)));
}

}  // namespace zel::server
