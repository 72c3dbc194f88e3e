#pragma once
// The protected credential store (the keychain's stand-in): add or replace, find and read one
// item by name. The token keeps one item, "secr", whose data is the UTF-8 bytes of the stored
// verification code.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace zel {

struct Settings;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The item's text; std::nullopt when the store answers that there is no such item. An
    // error (no service, time-out, locked keyring, unreadable file) is a failure, never "no
    // item".
    virtual Result<std::optional<std::string>> find(const std::string& name) = 0;
    virtual Status store(const std::string& name, const std::string& value) = 0;
};

// The Secret Service over libsecret. Every call is bounded by `timeoutMs` (a cancellable
// that a timer cancels) and fails with a clear error when no service answers.
std::unique_ptr<CredentialStore> makeSecretServiceStore(int timeoutMs);

// credentials.json in the token home: one JSON object of name to text, mode 0600, replaced
// atomically like the preferences.
class FileCredentialStore final : public CredentialStore {
public:
    explicit FileCredentialStore(std::filesystem::path file);
    Result<std::optional<std::string>> find(const std::string& name) override;
    Status store(const std::string& name, const std::string& value) override;

private:
    std::filesystem::path file_;
};

// In memory, for tests.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> find(const std::string& name) override;
    Status store(const std::string& name, const std::string& value) override;

    std::map<std::string, std::string> items;
    bool failReads = false;
    bool failWrites = false;
};

// The backend that `settings.credentialStore` names, under `home`.
std::unique_ptr<CredentialStore> makeCredentialStore(const Settings& settings,
                                                     const std::filesystem::path& home);

}  // namespace zel
