/*
 * Turns the configured keys into two parallel vectors, a SHA-1 digest to compare with and a short
 * id to report, and matches Authorization headers against them. load() checks the file's mode
 * before its lines, then hands the constructor the keys it kept. Entry i of both vectors comes
 * from the same key, which keyIdOf() relies on; the key text itself is not stored.
 */
#include "server/VerifyKeys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/FileIo.h"
#include "server/net/KeyFile.h"

namespace zel::server {

namespace {

constexpr std::string_view kScheme = "Bearer ";

}  // namespace

VerifyKeys::VerifyKeys(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        digests_.push_back(crypto::sha1(crypto::bytesOf(key)));
        ids_.push_back(crypto::toHex(crypto::sha256(crypto::bytesOf(key))).substr(0, 8));
    }
}

Result<VerifyKeys> VerifyKeys::load(const std::filesystem::path& path) {
    using R = Result<VerifyKeys>;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return R::failure(
            fileio::errnoKind(errno),
            "setting verify_keys_file: cannot read " + path.string() + ": " + std::strerror(errno));
    }
    if (!ownersOnlyKeyFile(st)) {
        return R::failure(Errc::PermissionDenied, "setting verify_keys_file: " + path.string() +
                                                      " must be a file of mode 0600 or stricter");
    }
    std::ifstream in(path);
    std::vector<std::string> keys;
    std::string line;
    while (std::getline(in, line)) {
        // Strips line ends of CRLF files and trailing spaces, which would otherwise change the
        // digest. Leading spaces stay, so an indented "#" does not start a comment.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (!plausibleKey(line)) {
            return R::failure(Errc::BadSetting,
                              "setting verify_keys_file: line " + std::to_string(keys.size() + 1) +
                                  " of " + path.string() +
                                  " is not a key of 16 to 256 printable characters");
        }
        keys.push_back(line);
    }
    if (keys.empty()) {
        return R::failure(Errc::BadSetting,
                          "setting verify_keys_file: " + path.string() + " holds no key");
    }
    return VerifyKeys(keys);
}

const std::string* VerifyKeys::keyIdOf(const std::vector<std::string_view>& authorization) const {
    // The scheme must match exactly, case included. substr clamps on a shorter header, and a match
    // ensures the seven characters skipped below exist.
    if (authorization.size() != 1 || authorization.front().substr(0, kScheme.size()) != kScheme) {
        return nullptr;
    }
    // Hashing first gives both sides 20 bytes, whatever length the client sent.
    const auto given = crypto::sha1(crypto::bytesOf(authorization.front().substr(kScheme.size())));
    const std::string_view givenText(reinterpret_cast<const char*>(given.data()), given.size());
    const std::string* found = nullptr;
    for (std::size_t i = 0; i < digests_.size(); ++i) {
        const std::string_view text(reinterpret_cast<const char*>(digests_[i].data()),
                                    digests_[i].size());
        if (crypto::constantTimeEquals(text, givenText)) {
            // No break here, so the time taken does not tell which entry matched. The pointer
            // refers into ids_ and lives no longer than this object.
            found = &ids_[i];
        }
    }
    return found;
}

}  // namespace zel::server
