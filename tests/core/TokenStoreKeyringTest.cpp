// A binding whose verification code lives in a real Secret Service (gnome-keyring in a private
// session: the test runs under tests/support/with-keyring.sh): an item removed in the keyring
// is a lost secret, a locked keyring is not.
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "core/TokenStore.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/support/GlibUnderSanitizers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

constexpr int kTimeoutMs = 5000;

// The schema the store writes its items under (platform/SecretServiceStore.cpp).
const SecretSchema* tokenSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.zeltoken.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "name";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// What a user does in the keyring's manager: deletes the item.
void removeItemInTheKeyring() {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(tokenSchema(), nullptr, &error, "name", "secr", nullptr);
    EXPECT_TRUE(removed) << (error != nullptr ? error->message : "no item removed");
    if (error != nullptr) {
        g_error_free(error);
    }
    secret_service_disconnect();
}

void lockTheKeyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    secret_service_disconnect();
}

class KeyringBinding : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ZEL_KEYRING_PASSWORD") == nullptr ||
            std::getenv("ZEL_KEYRING_NO_DEFAULT") != nullptr) {
            GTEST_SKIP() << "needs tests/support/with-keyring.sh";
        }
    }
    test::TempDir home;
    JsonFilePreferences prefs{home / "preferences.json"};
    HomeCredentialStore creds{CredentialBackend::SecretService, prefs, home / "credentials.json",
                              [] { return makeSecretServiceStore(kTimeoutMs); }};
    TokenStore store{prefs, creds};
    test::LogCapture log;
};

TEST_F(KeyringBinding, AnItemRemovedInTheKeyringIsALostSecretAndALockedOneIsNot) {
    ASSERT_TRUE(store.storeBinding("13800138000", "").ok());
    // A stored empty code is a code.
    auto empty = store.readVerificationCode();
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value(), "");

    removeItemInTheKeyring();
    auto lost = store.readVerificationCode();
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.code(), Errc::LostSecret) << lost.error();
    EXPECT_NE(lost.error().find("Secret Service"), std::string::npos) << lost.error();

    // A locked keyring answers a search with nothing: that is an unreadable store.
    lockTheKeyring();
    auto locked = store.readVerificationCode();
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.code(), Errc::StoreLocked) << locked.error();
}

}  // namespace
}  // namespace zel
