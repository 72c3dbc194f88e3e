#pragma once
// The protected credential store (the keychain's stand-in): add or replace, find and read one
// item by name. The token keeps one item, "secr", whose data is the UTF-8 bytes of the stored
// verification code.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace zel {

struct Settings;
class Preferences;

// Where verification codes are kept: `auto` picks one of the other two for each new binding.
enum class CredentialBackend { Auto, SecretService, File };

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The item's text; std::nullopt when the store answers that there is no such item. An
    // error (no service, time-out, locked keyring, unreadable file) is a failure, never "no
    // item".
    virtual Result<std::optional<std::string>> find(const std::string& name) = 0;
    virtual Status store(const std::string& name, const std::string& value) = 0;
    // For a store that keeps items in one of several backends: the backend the last successful
    // store() wrote to ("secret-service" or "file"), which the caller records beside the
    // binding under kCredentialPlaceKey. Empty for a store with one backend.
    virtual std::string lastStoredIn() const { return {}; }
};

// The preference that records which backend holds the binding's verification code.
inline constexpr const char* kCredentialPlaceKey = "secr_store";

// The Secret Service over libsecret. Every call is bounded by `timeoutMs` (a cancellable
// that a timer cancels) and fails with a clear error when no service answers. libsecret lives
// in the module zel_secret_service, loaded on the first call; when it cannot be loaded, every
// call fails with an error that names the module and why.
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

// True when this process has a session bus to ask: DBUS_SESSION_BUS_ADDRESS, or the user bus
// socket $XDG_RUNTIME_DIR/bus.
bool sessionBusConfigured();

// The credential store of a token home. A new item goes to the backend `credential_store`
// names; under `auto`, the Secret Service when a session bus offers it (it answers a lookup),
// else credentials.json, with one log line saying which; a Secret Service that answers but
// refuses to store (no default keyring, locked, an error) sends the item to credentials.json
// too, logged with its reason. A forced `secret-service` fails as the service does. An item is read
// from the backend the preferences record it was written to; with no record (a home bound before
// records were kept), from the file when it holds the item, else from the backend the setting names
// (the Secret Service under `auto`, the default then).
class HomeCredentialStore final : public CredentialStore {
public:
    using Factory = std::function<std::unique_ptr<CredentialStore>()>;
    HomeCredentialStore(CredentialBackend setting, const Preferences& preferences,
                        std::filesystem::path file, Factory secretService,
                        std::function<bool()> sessionBus = sessionBusConfigured);
    ~HomeCredentialStore() override;

    Result<std::optional<std::string>> find(const std::string& name) override;
    Status store(const std::string& name, const std::string& value) override;
    std::string lastStoredIn() const override { return lastStoredIn_; }

private:
    CredentialStore& backend(CredentialBackend which);
    CredentialBackend forNewItem();

    CredentialBackend setting_;
    const Preferences& preferences_;
    std::filesystem::path file_;
    Factory makeSecretService_;
    std::function<bool()> sessionBus_;
    std::unique_ptr<CredentialStore> fileStore_;
    std::unique_ptr<CredentialStore> secretStore_;
    std::optional<CredentialBackend> chosen_;  // for new items, decided once per process
    std::string lastStoredIn_;
};

// "secret-service" or "file".
const char* credentialBackendName(CredentialBackend backend);

// The home's credential store for `settings`, over `preferences` (which must outlive it).
std::unique_ptr<CredentialStore> makeCredentialStore(const Settings& settings,
                                                     const std::filesystem::path& home,
                                                     const Preferences& preferences);

}  // namespace zel
