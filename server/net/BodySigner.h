#pragma once
// The signature of what the service sends out (the SMS webhook's messages, the relying parties'
// events): "sha256=" + the lowercase hex of HMAC-SHA256 over the body's bytes, under a key the
// receiver shares, in the header X-Zelserver-Signature.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace zel::server {

inline constexpr const char* kSignatureHeader = "X-Zelserver-Signature";

class BodySigner {
public:
    explicit BodySigner(std::string key) : key_(std::move(key)) {}

    // Reads the key from the file the setting `setting` names: its first line (a line break
    // and trailing blanks dropped), 16 to 256 printable characters, used as the HMAC key as it
    // stands. Refused unless the file is a regular file of mode 0600 or stricter; the errors
    // name the setting and the file, never the key.
    static Result<BodySigner> load(const std::filesystem::path& path, const std::string& setting);

    // "sha256=<64 hex digits>".
    std::string signature(std::string_view body) const;

private:
    std::string key_;
};

}  // namespace zel::server
