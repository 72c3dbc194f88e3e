#pragma once
// The keys of the service's own login servers for POST /v2/Verify ("Authorization: Bearer
// <key>"). They live in a file of their own (`verify_keys_file`, one key a line, "#" comments),
// refused unless only its owner may read it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Result.h"

namespace zel::server {

class VerifyKeys {
public:
    VerifyKeys() = default;
    explicit VerifyKeys(const std::vector<std::string>& keys);

    // Reads the file: mode 0600 or stricter, at least one key, each of 16 to 256 printable
    // ASCII characters.
    static Result<VerifyKeys> load(const std::filesystem::path& path);

    // Whether the Authorization headers (exactly one, "Bearer <key>") name a key. Every key is
    // compared, each through its digest in constant time, whatever matches.
    bool accepts(const std::vector<std::string_view>& authorization) const {
        return keyIdOf(authorization) != nullptr;
    }
    // The same check; the id of the key named (the first eight hex digits of its SHA-256, which
    // the audit trail records), or nullptr when none is.
    const std::string* keyIdOf(const std::vector<std::string_view>& authorization) const;

    bool empty() const { return digests_.empty(); }

private:
    std::vector<crypto::Sha1Digest> digests_;
    std::vector<std::string> ids_;
};

}  // namespace zel::server
