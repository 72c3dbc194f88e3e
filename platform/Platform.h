#pragma once
// The platform seams of one process, chosen in one place: the process entry installs the real
// implementations, a test installs fakes. Every layer above reaches the platform through here.
#include <filesystem>
#include <memory>

#include "platform/Clock.h"
#include "platform/CredentialStore.h"
#include "platform/Crypto.h"
#include "platform/Device.h"
#include "platform/HttpClient.h"
#include "platform/Preferences.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/SigningLedger.h"

namespace zel {

struct Platform {
    Clock* clock = nullptr;
    const Settings* settings = nullptr;
    Preferences* preferences = nullptr;
    CredentialStore* credentials = nullptr;
    HttpClient* http = nullptr;
    Device* device = nullptr;
    ReachabilityBackend* reachability = nullptr;
    // The block cipher of the phone number; nullptr is crypto::aes256CbcEncrypt (tests put in
    // one that fails).
    crypto::Aes256CbcEncrypt* cipher = nullptr;
    // The stamps of signed requests, shared by the processes of the token home; nullptr: the
    // service layer keeps one for the process.
    SigningLedger* signingLedger = nullptr;
};

// The process's platform. Main thread only, except `clock`, `settings` and `reachability`,
// which are set before any other thread starts and not changed after.
Platform& platform();

// Owns the real implementations for a token home and installs them into platform().
class RealPlatform {
public:
    // Settings come from the process's settings file; the stores live under `home`.
    static Result<std::unique_ptr<RealPlatform>> create(const std::filesystem::path& home);
    ~RealPlatform();
    RealPlatform(const RealPlatform&) = delete;
    RealPlatform& operator=(const RealPlatform&) = delete;

    void install();
    const Settings& settings() const { return settings_; }

private:
    RealPlatform() = default;
    Settings settings_;
    SystemClock clock_;
    std::unique_ptr<Preferences> preferences_;
    std::unique_ptr<CredentialStore> credentials_;
    std::unique_ptr<HttpClient> http_;
    LinuxDevice device_;
    std::unique_ptr<ReachabilityBackend> reachability_;
    std::unique_ptr<SigningLedger> signingLedger_;
};

// Swaps platform() for the lifetime of the object; restores the previous one after.
class ScopedPlatform {
public:
    explicit ScopedPlatform(const Platform& replacement) : saved_(platform()) {
        platform() = replacement;
    }
    ~ScopedPlatform() { platform() = saved_; }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform saved_;
};

}  // namespace zel
