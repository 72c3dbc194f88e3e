// `credential_store = auto` against a real Secret Service that has no default keyring (a fresh
// account whose keyring was never made; the test runs under
// tests/support/with-keyring.sh --no-default-keyring): the service answers lookups but cannot
// store, so the binding's code goes to credentials.json; a forced `secret-service` fails.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/support/GlibUnderSanitizers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

constexpr int kTimeoutMs = 5000;

class NoDefaultKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ZEL_KEYRING_NO_DEFAULT") == nullptr) {
            GTEST_SKIP() << "needs tests/support/with-keyring.sh --no-default-keyring";
        }
        ASSERT_TRUE(sessionBusConfigured());
    }
    HomeCredentialStore make(CredentialBackend setting) {
        return HomeCredentialStore(setting, prefs, home / "credentials.json",
                                   [] { return makeSecretServiceStore(kTimeoutMs); });
    }
    test::TempDir home;
    JsonFilePreferences prefs{home / "preferences.json"};
    test::LogCapture log;
};

TEST_F(NoDefaultKeyring, AutoStoresInTheFileAndSaysWhy) {
    HomeCredentialStore store = make(CredentialBackend::Auto);
    ASSERT_TRUE(store.store("secr", "135791").ok());
    EXPECT_EQ(store.lastStoredIn(), "file");
    auto inFile = FileCredentialStore(home / "credentials.json").find("secr");
    ASSERT_TRUE(inFile.ok()) << inFile.error();
    EXPECT_EQ(inFile.value(), std::optional<std::string>("135791"));
    struct stat st {};
    ASSERT_EQ(::stat((home / "credentials.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(
        log.contains("the Secret Service cannot store: the Secret Service has no default "
                     "keyring"));
    EXPECT_FALSE(log.contains("135791"));
}

TEST_F(NoDefaultKeyring, AForcedSecretServiceFailsPlainly) {
    HomeCredentialStore store = make(CredentialBackend::SecretService);
    Status refused = store.store("secr", "135791");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), Errc::StoreUnavailable) << refused.error();
    EXPECT_NE(refused.error().find("no default keyring"), std::string::npos) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(home / "credentials.json"));
}

}  // namespace
}  // namespace zel
