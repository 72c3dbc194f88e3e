/*
 * Checks how the platform's parts are built, installed and taken away again. The creation tests
 * aim ZELTOKEN_SETTINGS at a file of their own or empty it, then call RealPlatform::create, which
 * fails on bad settings or a token home others can write, before anything is installed. install()
 * puts the parts into the global that platform() returns. The whole process shares that global, so
 * two tests also check what it holds once its owner or a scoped replacement is gone.
 */
#include "platform/Platform.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/GlibUnderSanitizers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryStores.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

// The inner block sets the lifetime of `real`: it must be destroyed before the last two checks,
// which read the global after its owner is gone.
TEST(PlatformTest, RealPlatformInstallsItsPartsAndRemovesThemAtTheEnd) {
    test::TempDir dir;
    dir.write("settings.ini", "credential_store = file\nservice_host = 198.51.100.9:81\n");
    test::ScopedEnv settings("ZELTOKEN_SETTINGS", (dir / "settings.ini").string());
    {
        auto real = RealPlatform::create(dir / "home");
        ASSERT_TRUE(real.ok()) << real.error();
        real.value()->install();
        Platform& p = platform();
        ASSERT_NE(p.clock, nullptr);
        ASSERT_NE(p.settings, nullptr);
        ASSERT_NE(p.preferences, nullptr);
        ASSERT_NE(p.credentials, nullptr);
        ASSERT_NE(p.http, nullptr);
        ASSERT_NE(p.device, nullptr);
        ASSERT_NE(p.reachability, nullptr);
        EXPECT_EQ(p.settings->serviceHost, "198.51.100.9:81");
        // Seconds since 1970: 1.7e9 falls in November 2023, so a clock that counted from boot
        // would fail here.
        EXPECT_GT(p.clock->now(), 1.7e9);

        ASSERT_TRUE(p.preferences->setString("sn", "13800138000").ok());
        EXPECT_TRUE(std::filesystem::exists(dir / "home" / "preferences.json"));
        ASSERT_TRUE(p.credentials->store("secr", "123456").ok());
        EXPECT_TRUE(std::filesystem::exists(dir / "home" / "credentials.json"));
    }
    EXPECT_EQ(platform().preferences, nullptr) << "no dangling pointer after the owner is gone";
    EXPECT_EQ(platform().credentials, nullptr);
}

TEST(PlatformTest, ATokenHomeOthersCanWriteIsRefused) {
    // 0777: another user could put a settings file, a binding or a ledger of theirs in it.
    test::TempDir dir;
    std::filesystem::create_directory(dir / "home");
    // The mode is set by chmod because the umask would take write bits from a folder made by
    // create_directory.
    ASSERT_EQ(::chmod((dir / "home").c_str(), 0777), 0);
    test::ScopedEnv settings("ZELTOKEN_SETTINGS", "");
    auto real = RealPlatform::create(dir / "home");
    ASSERT_FALSE(real.ok());
    EXPECT_EQ(real.code(), Errc::PermissionDenied);
    EXPECT_NE(real.error().find("the token home " + (dir / "home").string() +
                                " can be written by other users (mode 0777)"),
              std::string::npos)
        << real.error();
    // The same folder at 0700 is accepted, so the mode alone caused the refusal.
    ASSERT_EQ(::chmod((dir / "home").c_str(), 0700), 0);
    EXPECT_TRUE(RealPlatform::create(dir / "home").ok());
}

TEST(PlatformTest, BadSettingsFailCreation) {
    test::TempDir dir;
    dir.write("settings.ini", "token_epoch = 61\n");
    test::ScopedEnv settings("ZELTOKEN_SETTINGS", (dir / "settings.ini").string());
    auto real = RealPlatform::create(dir / "home");
    ASSERT_FALSE(real.ok());
    EXPECT_EQ(real.code(), Errc::BadSetting) << real.error();
    EXPECT_NE(real.error().find("line 1: token_epoch"), std::string::npos) << real.error();
}

TEST(PlatformTest, CreationNeedsNoSessionBus) {
    // `zeltoken code` with the file store must not wait for D-Bus: the Secret Service store
    // connects on its first call, not when the platform is made.
    test::TempDir dir;
    test::ScopedEnv settings("ZELTOKEN_SETTINGS", "");
    test::ScopedEnv home("ZELTOKEN_HOME", (dir / "home").string());  // no settings.ini there
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    test::LogCapture log;
    auto real = RealPlatform::create(dir / "home");
    ASSERT_TRUE(real.ok()) << real.error();
    EXPECT_EQ(real.value()->settings().credentialStore, CredentialBackend::Auto);
    // The message's lines()[0] is evaluated only when the check fails, so an empty log is never
    // indexed.
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    real.value()->install();
    auto found = platform().credentials->find("secr");
    EXPECT_FALSE(found.ok());
    EXPECT_TRUE(log.contains("cannot reach the session bus"));
}

TEST(PlatformTest, ScopedPlatformRestoresThePrevious) {
    MemoryPreferences prefs;
    // A copy, not a reference: a reference would follow the swap below, and the last check would
    // compare the global with itself.
    Platform before = platform();
    {
        Platform fake;
        fake.preferences = &prefs;
        ScopedPlatform scoped(fake);
        EXPECT_EQ(platform().preferences, &prefs);
    }
    EXPECT_EQ(platform().preferences, before.preferences);
}

}  // namespace
}  // namespace zel
