#pragma once
// The binding secrets and the pending verification codes at rest: each one sealed with
// AES-256-GCM under the service's secret key, bound to its phone (the additional data), so a row
// copied onto another phone does not open. The key lives in its own file (`secret_key_file`, 64
// hex digits, mode 0600), never in the database.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"
#include "server/store/Store.h"

namespace zel::server {

class SecretBox {
public:
    using Key = std::array<std::uint8_t, 32>;
    explicit SecretBox(const Key& key) : key_(key) {}

    // "gcm1:" + Base64 of nonce (12 random bytes), cipher text and tag; std::nullopt when the
    // random source fails.
    std::optional<std::string> seal(std::string_view phone, std::string_view secret) const;

    // The secret of a sealed value; a value from before sealing (no "gcm1:") is taken as it
    // stands. A failure when the value does not open under this key for this phone.
    Result<std::string> open(std::string_view phone, std::string_view stored) const;

    // A pending verification code, bound to the key of its phone's row (every spelling of the
    // number shares it) and marked apart from a binding secret, so neither opens as the other.
    std::optional<std::string> sealCode(std::string_view phoneKey, std::string_view code) const;
    Result<std::string> openCode(std::string_view phoneKey, std::string_view stored) const;

    static bool isSealed(std::string_view stored);

private:
    Key key_;
};

// Reads the key file. A missing file is created (mode 0600, never replacing one) when `mayCreate`;
// a file its group or anyone else may read or write is refused (the service tightens the one in
// its own folder before, see ownFiles); anything but 64 hex digits (and an optional line break)
// is an error.
Result<SecretBox> loadSecretKey(const std::filesystem::path& path, bool mayCreate);

// Start-up: opens the key (created only while no binding holds a sealed secret, so a lost key
// file is an error instead of a silent new key), checks that it opens the stored secrets, and
// seals the binding secrets and pending codes stored before sealing; when it sealed any, the
// store scrubs its files of what they held. Gives the box the service then uses.
Result<SecretBox> prepareSecrets(const std::filesystem::path& keyFile, Store& store);

}  // namespace zel::server
