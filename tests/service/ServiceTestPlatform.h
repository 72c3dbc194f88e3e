#pragma once
// The platform of a service test: a fake clock, preferences and credentials in memory, the real
// libcurl client, and settings that the test points at its loopback server. Installed for the
// lifetime of the object, with the process-wide values reset as in a new process.
#include <memory>
#include <optional>
#include <string>

#include "core/ProcessValues.h"
#include "platform/Crypto.h"
#include "platform/Platform.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FixedDevice.h"
#include "tests/support/MemoryStores.h"

namespace zel::test {

// 2025-12-18 12:00:00 UTC.
inline constexpr double kTestNow = 1766059200.0;

// The MD5 of the text as 32 hex digits, straight from the crypto wrapper: what a "sign" header
// is checked against, independently of MyMD5.
inline std::string md5Hex(const std::string& text) {
    return crypto::toHex(crypto::md5(crypto::bytesOf(text)));
}

class ServiceTestPlatform {
public:
    explicit ServiceTestPlatform(double now = kTestNow) : clock(now), http(makeCurlHttpClient()) {
        // Short enough that a test of a silent server ends quickly.
        settings.httpTimeoutMs = 5000;
        settings.storeLookupTimeoutMs = 5000;
        Platform p;
        p.clock = &clock;
        p.settings = &settings;
        p.preferences = &preferences;
        p.credentials = &credentials;
        p.http = http.get();
        p.device = &device;
        current_ = p;
        scoped_.emplace(p);
        process::resetForTests();
    }
    ~ServiceTestPlatform() { process::resetForTests(); }
    ServiceTestPlatform(const ServiceTestPlatform&) = delete;
    ServiceTestPlatform& operator=(const ServiceTestPlatform&) = delete;

    // Puts a token home's ledger of signed stamps in (nullptr: the process's own).
    void ledger(SigningLedger* ledger) {
        current_.signingLedger = ledger;
        scoped_.reset();
        scoped_.emplace(current_);
    }

    FakeClock clock;
    Settings settings;
    MemoryPreferences preferences;
    MemoryCredentialStore credentials;
    std::unique_ptr<HttpClient> http;
    FixedDevice device{DeviceInfo{"test-model", "12.0"}};

private:
    Platform current_;
    std::optional<ScopedPlatform> scoped_;
};

}  // namespace zel::test
