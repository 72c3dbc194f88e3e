/*
 * Checks how settings text becomes typed values, and which files that text may come from.
 * Settings::parse turns text into values or an error with a line number; Settings::load adds the
 * file's path and the checks on who can change it; loadForProcess finds the system and user files
 * through the environment and lays one over the other. Tests of the last step therefore set the
 * environment variables before the call and build their files in a temporary folder. Most rules
 * are tables of rows run through one loop, and the last tests compare the known keys with other
 * sources and the manual page.
 */
#include "platform/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ReadFile.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

using test::ScopedEnv;

// Empty text is valid and leaves each field at its compiled-in value. The expected values are
// written out here, so a changed default has to be changed in this test too.
TEST(SettingsTest, DefaultsAreTheFixedDevelopmentValues) {
    auto parsed = Settings::parse("");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Settings& s = parsed.value();
    EXPECT_EQ(s.serviceHost, "127.0.0.1:8080");
    EXPECT_EQ(s.storeHost, "127.0.0.1:8080");
    EXPECT_EQ(s.storeId, "1000000001");
    EXPECT_EQ(s.phoneCipherKey, "zeltoken-dev-phone-cipher-key-32");
    EXPECT_EQ(s.phoneCipherIv, "zeltoken-dev-iv!");
    EXPECT_EQ(s.signingPrefix, "zel-sign:");
    EXPECT_EQ(s.tokenEpoch, 1262304000);
    EXPECT_EQ(s.credentialStore, CredentialBackend::Auto);
    EXPECT_EQ(s.httpTimeoutMs, 60000);
    EXPECT_EQ(s.storeLookupTimeoutMs, 20000);
    EXPECT_EQ(s.credentialTimeoutMs, 5000);
    // `raw` holds the keys that a text wrote, not the defaults, so it is empty here although the
    // typed fields are filled.
    EXPECT_TRUE(s.raw.empty());
    EXPECT_EQ(s.serviceHostName(), "127.0.0.1");
    // The compiled-in values satisfy their own rules.
    EXPECT_EQ(s.phoneCipherKey.size(), 32u);
    EXPECT_EQ(s.phoneCipherIv.size(), 16u);
    EXPECT_EQ(s.signingPrefix.size(), 9u);
    // The default must meet the rule that parse applies to token_epoch: 1262304000 is 60 *
    // 21038400, with nothing left over.
    EXPECT_EQ(s.tokenEpoch % 60, 0);
}

TEST(SettingsTest, OverridesCommentsBlanksAndTheServicesKeys) {
    // The key ends at the first `=`, and `#` opens a comment only at the start of a line, after
    // optional blanks. So the cipher key keeps its inner `#=` and the database URL its second `=`.
    // Blanks around a value go, including the `\r` of a CRLF line, but those inside stay: the iv
    // reaches its 16 characters only with its four inner blanks.
    auto parsed = Settings::parse(
        "# the service\n"
        "\n"
        "service_host = tokens.example.test:9443\n"
        "   store_host=store.example.test   \r\n"
        "store_id = 42\n"
        "  # indented comment = not a key\n"
        "phone_cipher_key = 0123456789abcdef0123456789#=cdef\n"
        "phone_cipher_iv = iv iv iv iv ivXY\n"
        "signing_prefix = prefix-99\t \n"
        "token_epoch = 1262304060\n"
        "credential_store = file\n"
        "http_timeout_ms = 1500\n"
        "store_lookup_timeout_ms = 700\n"
        "credential_timeout_ms = 250\n"
        "listen = 0.0.0.0:8080\n"
        "database_url = postgresql:///zel?host=/tmp\n"
        "webhook_url =\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Settings& s = parsed.value();
    EXPECT_EQ(s.serviceHost, "tokens.example.test:9443");
    EXPECT_EQ(s.serviceHostName(), "tokens.example.test");
    EXPECT_EQ(s.storeHost, "store.example.test");
    EXPECT_EQ(s.storeId, "42");
    EXPECT_EQ(s.phoneCipherKey, "0123456789abcdef0123456789#=cdef");
    EXPECT_EQ(s.phoneCipherIv, "iv iv iv iv ivXY");
    EXPECT_EQ(s.signingPrefix, "prefix-99") << "trailing blanks are trimmed";
    EXPECT_EQ(s.tokenEpoch, 1262304060);
    EXPECT_EQ(s.credentialStore, CredentialBackend::File);
    EXPECT_EQ(s.httpTimeoutMs, 1500);
    EXPECT_EQ(s.storeLookupTimeoutMs, 700);
    EXPECT_EQ(s.credentialTimeoutMs, 250);
    // Keys such as `listen` have no check against a typed field here; their text is reached
    // through get().
    EXPECT_EQ(s.get("listen"), std::optional<std::string>("0.0.0.0:8080"));
    EXPECT_EQ(s.get("database_url", "x"), "postgresql:///zel?host=/tmp");
    // A key written with nothing after `=` is present with an empty value, which get() keeps apart
    // from a key that is absent (nullopt).
    EXPECT_EQ(s.get("webhook_url"), std::optional<std::string>(""));
    EXPECT_EQ(s.get("absent"), std::nullopt);
    EXPECT_EQ(s.get("absent", "fallback"), "fallback");
    EXPECT_EQ(s.get("service_host"), std::optional<std::string>("tokens.example.test:9443"));
    EXPECT_EQ(s.getInt("store_id", -1), 42);
    EXPECT_EQ(s.getInt("listen", -1), -1) << "not an integer";
    EXPECT_EQ(s.getInt("absent", 7), 7);
}

// The brackets of an IPv6 address go together with the port. An address without brackets has
// several colons and is kept whole; cutting at the last colon would turn 2001:db8::1 into
// 2001:db8:.
TEST(SettingsTest, ServiceHostNameDropsThePort) {
    const std::pair<const char*, const char*> rows[] = {
        {"example.test", "example.test"},      {"example.test:80", "example.test"},
        {"[2001:db8::1]:8080", "2001:db8::1"}, {"[2001:db8::1]", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},        {"198.51.100.7:1", "198.51.100.7"},
    };
    for (const auto& [host, name] : rows) {
        auto parsed = Settings::parse(std::string("service_host = ") + host + "\n");
        ASSERT_TRUE(parsed.ok()) << host << ": " << parsed.error();
        EXPECT_EQ(parsed->serviceHostName(), name) << host;
    }
}

// One text that parse must refuse and the exact error it must give. Where the text holds a key or
// another value that should stay out of logs, `neverShown` holds a piece of it.
struct BadRow {
    const char* name;
    std::string text;
    std::string error;       // the whole error text
    std::string neverShown;  // a value that must not appear in the error
};

TEST(SettingsTest, EachBadValueIsRejectedWithItsLine) {
    // Two characters short of the 32 that the cipher key needs, so the row fails on length alone.
    const std::string secret32 = "SECRET-KEY-SECRET-KEY-SECRET-K";  // 30 characters
    // Several rows sit just past a limit. The non-ASCII key is 30 ASCII characters and a two-byte
    // UTF-8 letter, so its 32 bytes pass a count of bytes and must fail on the character. The
    // prefix with a control byte has the right length of 9. Its literal is in two parts because
    // `\x01` would otherwise take the hex digits `def` into the escape. 65536 is one above the
    // last port, and 3000000000 is more than a signed 32-bit integer holds.
    const BadRow rows[] = {
        {"no equals sign", "# c\nservice_host 127.0.0.1\n", "line 2: expected key = value",
         "127.0.0.1"},
        {"no key", "= value\n", "line 1: expected key = value", ""},
        {"secret on a bad line", "\n\nphone_cipher_key SECRETSECRET\n",
         "line 3: expected key = value", "SECRETSECRET"},
        {"short key", "\nphone_cipher_key = " + secret32 + "\n",
         "line 2: phone_cipher_key must be 32 ASCII characters", secret32},
        {"non-ASCII key", "phone_cipher_key = 0123456789abcdef0123456789abcdé\n",
         "line 1: phone_cipher_key must be 32 ASCII characters", "0123456789"},
        {"long iv", "phone_cipher_iv = IV-SECRET-1234567\n",
         "line 1: phone_cipher_iv must be 16 ASCII characters", "IV-SECRET"},
        {"short prefix", "signing_prefix = PFXSECR\n",
         "line 1: signing_prefix must be 9 ASCII characters", "PFXSECR"},
        {"prefix with control byte",
         "signing_prefix = abc\x01"
         "defgh\n",
         "line 1: signing_prefix must be 9 ASCII characters", "abc"},
        {"epoch not integer", "token_epoch = 12.5\n",
         "line 1: token_epoch must be an integer, not '12.5'", ""},
        {"epoch not whole minute", "token_epoch = 1262304001\n",
         "line 1: token_epoch must be a whole multiple of 60 seconds", ""},
        {"epoch out of range", "token_epoch = 99999999999999999999\n",
         "line 1: token_epoch must be an integer, not '99999999999999999999'", ""},
        {"unknown backend", "credential_store = keychain\n",
         "line 1: credential_store must be auto, secret-service or file, not 'keychain'", ""},
        {"zero timeout", "http_timeout_ms = 0\n",
         "line 1: http_timeout_ms must be a whole number of milliseconds from 1, not '0'", ""},
        {"negative timeout", "store_lookup_timeout_ms = -5\n",
         "line 1: store_lookup_timeout_ms must be a whole number of milliseconds from 1, not "
         "'-5'",
         ""},
        {"huge timeout", "credential_timeout_ms = 3000000000\n",
         "line 1: credential_timeout_ms must be a whole number of milliseconds from 1, not "
         "'3000000000'",
         ""},
        {"empty host", "service_host =\n", "line 1: service_host must be host or host:port", ""},
        {"host with blank", "store_host = a b\n", "line 1: store_host must be host or host:port",
         ""},
        {"bad port", "service_host = example.test:http\n",
         "line 1: service_host has a port that is not a number from 1 to 65535", ""},
        {"port too big", "service_host = example.test:65536\n",
         "line 1: service_host has a port that is not a number from 1 to 65535", ""},
        {"empty store id", "store_id = \n", "line 1: store_id must be a non-empty word", ""},
        {"other scheme in host", "# the service\nservice_host = ftp://127.0.0.1:8080\n",
         "line 2: service_host must be host[:port] or https://host[:port]; no other scheme is "
         "known",
         ""},
        {"scheme without host", "store_host = https://\n",
         "line 1: store_host must be host or host:port", ""},
        {"path after https host", "service_host = https://tokens.example.test/v2\n",
         "line 1: service_host must be host or host:port, without a path", ""},
        {"relative ca_file", "ca_file = certs/ca.pem\n", "line 1: ca_file must be an absolute path",
         ""},
        {"path in host", "store_host = store.example.test/lookup\n",
         "line 1: store_host must be host or host:port, without a path", ""},
        {"query in host", "service_host = example.test?x=1\n",
         "line 1: service_host must be host or host:port, without a path", ""},
        {"user in host", "service_host = me@example.test\n",
         "line 1: service_host must be host or host:port, without a user name", ""},
        {"misspelt key", "\n\nservce_host = 127.0.0.1\n",
         "line 3: unknown key 'servce_host' (did you mean service_host?)", ""},
        {"misspelt service key", "databse_url = sqlite:x\n",
         "line 1: unknown key 'databse_url' (did you mean database_url?)", ""},
        {"unknown key, nothing near", "colour = blue\n", "line 1: unknown key 'colour'", ""},
        {"negative clear time", "clipboard_clear_s = -1\n",
         "line 1: clipboard_clear_s must be a whole number of seconds from 0 to 86400, not '-1'",
         ""},
        {"clear time in words", "clipboard_clear_s = soon\n",
         "line 1: clipboard_clear_s must be a whole number of seconds from 0 to 86400, not "
         "'soon'",
         ""},
        {"tray not boolean", "tray = yes\n", "line 1: tray must be true or false, not 'yes'", ""},
    };
    for (const auto& row : rows) {
        auto parsed = Settings::parse(row.text);
        ASSERT_FALSE(parsed.ok()) << row.name;
        EXPECT_EQ(parsed.code(), Errc::BadSetting) << row.name;
        EXPECT_EQ(parsed.error(), row.error) << row.name;
        // An empty `neverShown` has to be skipped: find("") matches at position 0, so the check
        // would fail for each such row.
        if (!row.neverShown.empty()) {
            EXPECT_EQ(parsed.error().find(row.neverShown), std::string::npos) << row.name;
        }
    }
}

TEST(SettingsTest, ClipboardAndTrayDefaultsAndOverrides) {
    const Settings defaults;
    // A default-constructed Settings holds the same kind of fallback values that parse starts
    // from; no text is needed to get them.
    EXPECT_EQ(defaults.clipboardClearSeconds, 30);
    EXPECT_FALSE(defaults.tray);
    auto parsed = Settings::parse("clipboard_clear_s = 0\ntray = true\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Both ends of the range are allowed: 0 here and 86400, one day in seconds, below. 86401 is
    // the first value past the end.
    EXPECT_EQ(parsed.value().clipboardClearSeconds, 0);
    EXPECT_TRUE(parsed.value().tray);
    parsed = Settings::parse("clipboard_clear_s = 86400\ntray = false\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value().clipboardClearSeconds, 86400);
    EXPECT_FALSE(parsed.value().tray);
    EXPECT_FALSE(Settings::parse("clipboard_clear_s = 86401\n").ok());
}

// load treats a path with no file as an empty file. Only loadForProcess turns a missing file into
// an error, and only when ZELTOKEN_SETTINGS named it.
TEST(SettingsTest, LoadNamesTheFileAndMissingFileGivesDefaults) {
    test::TempDir dir;
    auto missing = Settings::load(dir / "nothing.ini");
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(missing->serviceHost, "127.0.0.1:8080");

    dir.write("settings.ini", "service_host = 198.51.100.1:81\n");
    auto loaded = Settings::load(dir / "settings.ini");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->serviceHost, "198.51.100.1:81");

    dir.write("bad.ini", "token_epoch = 7\n");
    auto bad = Settings::load(dir / "bad.ini");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.code(), Errc::BadSetting);
    EXPECT_EQ(bad.error(), (dir / "bad.ini").string() +
                               " line 1: token_epoch must be a whole multiple of 60 seconds");

    // A folder where the file should be is an error, not the defaults.
    std::filesystem::create_directory(dir / "folder.ini");
    EXPECT_EQ(Settings::load(dir / "folder.ini").code(), Errc::NotRegularFile);
}

TEST(SettingsTest, ASettingsFileOthersCanChangeIsRefused) {
    // It names the service host and the shared keys: another user who can change it chooses
    // where the token's requests go.
    struct Row {
        // Each row gives the modes of the settings file and of the folder it lies in; `used` says
        // whether load accepts the pair.
        const char* name;
        mode_t file;
        mode_t folder;
        bool used;
        const char* says;  // a fragment of the error; the refused path is checked too
    };
    // Write access to the folder counts as much as write access to the file, since whoever can
    // write the folder can rename the file away and put another in its place. The sticky bit in
    // 01777 prevents that: there, only the owner of the file or folder, or root, may rename or
    // remove it. Read access for others is no reason to refuse, and group write is treated like
    // write for all.
    const Row rows[] = {
        {"private", 0600, 0700, true, ""},
        {"readable by all", 0644, 0755, true, ""},
        {"writable by all", 0666, 0700, false,
         "settings.ini can be written by other users (mode 0666)"},
        {"writable by the group", 0660, 0700, false, "can be written by other users (mode 0660)"},
        {"in a folder all can write", 0644, 0777, false, "lets other users replace it (mode 0777)"},
        {"in a sticky folder all can write", 0644, 01777, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        std::filesystem::create_directory(dir / "home");
        dir.write("home/settings.ini", "service_host = 198.51.100.1:81\n");
        const auto file = dir / "home" / "settings.ini";
        // The modes are set after the file is written, and by chmod, because the umask would
        // otherwise decide which bits are kept.
        ASSERT_EQ(::chmod(file.c_str(), row.file), 0);
        ASSERT_EQ(::chmod((dir / "home").c_str(), row.folder), 0);
        auto loaded = Settings::load(file);
        EXPECT_EQ(loaded.ok(), row.used) << (loaded ? "" : loaded.error());
        if (!row.used) {
            EXPECT_EQ(loaded.code(), Errc::PermissionDenied);
            EXPECT_NE(loaded.error().find(row.says), std::string::npos) << loaded.error();
            // The error must carry the remedy as well as the cause: `chmod go-w` removes the write
            // bits of group and others that the refused rows set.
            EXPECT_NE(loaded.error().find("chmod go-w"), std::string::npos) << loaded.error();
        }
        ::chmod((dir / "home").c_str(), 0700);
    }
}

TEST(SettingsTest, TokenHomePrecedence) {
    test::TempDir dir;
    // HOME is the last resort, so it stays set for the whole test while the blocks below change
    // the two variables that come before it.
    ScopedEnv home("HOME", (dir / "home").string());
    {
        // ZELTOKEN_HOME is taken as it stands. The other two sources are shared with other
        // programs, so a `zeltoken` folder is added under them.
        ScopedEnv a("ZELTOKEN_HOME", "/explicit/home");
        ScopedEnv b("XDG_CONFIG_HOME", "/xdg/config");
        EXPECT_EQ(tokenHome(), std::filesystem::path("/explicit/home"));
    }
    {
        // An empty variable counts as unset. If it were used as a path, the token home would be an
        // empty path.
        ScopedEnv a("ZELTOKEN_HOME", "");
        ScopedEnv b("XDG_CONFIG_HOME", "/xdg/config");
        EXPECT_EQ(tokenHome(), std::filesystem::path("/xdg/config/zeltoken"));
    }
    {
        ScopedEnv a("ZELTOKEN_HOME", "");
        ScopedEnv b("XDG_CONFIG_HOME", "relative/config");  // invalid for XDG: ignored
        EXPECT_EQ(tokenHome(), dir / "home" / ".config" / "zeltoken");
    }
    {
        ScopedEnv a("ZELTOKEN_HOME", "");
        ScopedEnv b("XDG_CONFIG_HOME", "");
        EXPECT_EQ(tokenHome(), dir / "home" / ".config" / "zeltoken");
    }
}

TEST(SettingsTest, LoadForProcessPrefersZeltokenSettings) {
    test::TempDir dir;
    // Both files set the same key to different values, so storeId shows which of them was read.
    dir.write("settings.ini", "store_id = from-home\n");
    dir.write("other.ini", "store_id = from-variable\n");
    ScopedEnv home("ZELTOKEN_HOME", dir.path().string());
    {
        ScopedEnv named("ZELTOKEN_SETTINGS", (dir / "other.ini").string());
        auto s = Settings::loadForProcess();
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s->storeId, "from-variable");
    }
    {
        // With the variable empty, the user's file is settings.ini in the token home, which is
        // `dir` itself here.
        ScopedEnv named("ZELTOKEN_SETTINGS", "");
        auto s = Settings::loadForProcess();
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s->storeId, "from-home");
    }
}

TEST(SettingsTest, SystemFilesFollowXdgConfigDirs) {
    struct Row {
        const char* dirs;
        std::vector<std::string> files;
    };
    // The order of the variable is kept, because an earlier folder takes precedence. The /etc/xdg
    // default stands in only for an empty variable: in the last row the sole entry is dropped as
    // relative, and the result is no files rather than the default.
    const Row rows[] = {
        {"", {"/etc/xdg/zeltoken/settings.ini"}},
        {"/opt/site", {"/opt/site/zeltoken/settings.ini"}},
        {"/a:/b/", {"/a/zeltoken/settings.ini", "/b/zeltoken/settings.ini"}},
        // XDG: a relative entry is invalid and ignored, as is an empty one.
        {"relative:/a::./b", {"/a/zeltoken/settings.ini"}},
        {"relative", {}},
    };
    for (const Row& row : rows) {
        ScopedEnv dirs("XDG_CONFIG_DIRS", row.dirs);
        std::vector<std::string> got;
        for (const auto& file : systemSettingsFiles()) {
            // Paths are compared in normal form, so the trailing slash of "/b/" cannot make a
            // difference by leaving a doubled separator.
            got.push_back(file.lexically_normal().string());
        }
        EXPECT_EQ(got, row.files) << "XDG_CONFIG_DIRS=" << row.dirs;
    }
}

// An administrator's file gives every user the service and the shared values; each user's own
// file (in the token home or named by ZELTOKEN_SETTINGS) wins key by key, and of two system
// folders the first wins.
TEST(SettingsTest, TheUsersFileLiesOverTheSystemFilesKeyByKey) {
    // Each key is set in a different choice of files, so that each check below can tell the layers
    // apart. Only the second folder sets service_host, both folders set store_id, the two folders
    // and the home file set signing_prefix, and the second folder and named.ini set token_epoch.
    // The prefixes are all 9 characters long, as parse requires.
    test::TempDir dir;
    std::filesystem::create_directories(dir / "first/zeltoken");
    std::filesystem::create_directories(dir / "second/zeltoken");
    std::filesystem::create_directories(dir / "home");
    dir.write("second/zeltoken/settings.ini",
              "service_host = tokens.example.test:8443\nstore_id = second\n"
              "signing_prefix = second-p:\ntoken_epoch = 1262304060\n");
    dir.write("first/zeltoken/settings.ini", "store_id = first\nsigning_prefix = first-pr:\n");
    dir.write("home/settings.ini", "signing_prefix = user-pre:\n");
    dir.write("named.ini", "token_epoch = 1262304120\n");
    ScopedEnv dirs("XDG_CONFIG_DIRS", (dir / "first").string() + ":" + (dir / "second").string());
    ScopedEnv home("ZELTOKEN_HOME", (dir / "home").string());
    {
        ScopedEnv named("ZELTOKEN_SETTINGS", "");
        auto s = Settings::loadForProcess();
        ASSERT_TRUE(s.ok()) << s.error();
        // A key that the home file and the first folder leave out comes through from the lowest
        // layer. A file therefore overrides only what it writes and does not reset the rest to
        // defaults.
        EXPECT_EQ(s->serviceHost, "tokens.example.test:8443");
        EXPECT_EQ(s->storeId, "first");
        EXPECT_EQ(s->signingPrefix, "user-pre:");
        EXPECT_EQ(s->tokenEpoch, 1262304060);
        EXPECT_EQ(s->phoneCipherKey, Settings{}.phoneCipherKey) << "no file sets it";
        EXPECT_EQ(s->get("store_id", ""), "first") << "the raw keys are laid over too";
    }
    {
        // The named file replaces the one in the token home and is not laid over it:
        // signing_prefix falls back to the first folder's "first-pr:", not to "user-pre:". Its
        // token_epoch, 1262304120, wins over the second folder's 1262304060.
        ScopedEnv named("ZELTOKEN_SETTINGS", (dir / "named.ini").string());
        auto s = Settings::loadForProcess();
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s->serviceHost, "tokens.example.test:8443");
        EXPECT_EQ(s->signingPrefix, "first-pr:");
        EXPECT_EQ(s->tokenEpoch, 1262304120);
    }
    // A bad system file stops the token as a bad file of the user's does, naming the file.
    dir.write("first/zeltoken/settings.ini", "token_epoch = 7\n");
    // This stands outside a block, so it holds for the rest of the test; the earlier `named`
    // variables were confined to theirs.
    ScopedEnv named("ZELTOKEN_SETTINGS", "");
    auto bad = Settings::loadForProcess();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.code(), Errc::BadSetting);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // error begins with this path and line number.
    EXPECT_EQ(bad.error().rfind((dir / "first/zeltoken/settings.ini").string() + " line 1: ", 0),
              0u)
        << bad.error();
}

// A system-wide file sets where every user's requests go: whoever can change it, or a folder
// above it, or what a link to it points at, could send them all to a server of theirs.
TEST(SettingsTest, ASystemFileOthersCanChangeIsRefused) {
    struct Row {
        const char* name;
        // `file` is the mode of settings.ini, `folder` that of xdg/zeltoken and `above` that of
        // xdg.
        mode_t file, folder, above;
        bool link;          // the system file is a link to a file in `elsewhere`, mode 0777
        const char* says;   // "" when the file is used; else a fragment of the error
        const char* named;  // the path the error names, under the temporary folder
    };
    // Unlike a user's file, a system file has the folders further up checked too: mode 0775 on xdg
    // is refused although the file and its own folder are in order. The named path is the part at
    // fault, not always the file. The link row keeps xdg private, so the refusal can come only
    // from the folder that the link points into.
    const Row rows[] = {
        {"readable by all", 0644, 0755, 0755, false, "", ""},
        {"writable by all", 0666, 0755, 0755, false, "can be written by other users (mode 0666)",
         "xdg/zeltoken/settings.ini"},
        {"writable by the group", 0664, 0755, 0755, false, "(mode 0664)",
         "xdg/zeltoken/settings.ini"},
        {"its folder writable by all", 0644, 0777, 0755, false,
         "(a folder above it) can be written by other users (mode 0777)", "xdg/zeltoken"},
        {"a folder further up writable by the group", 0644, 0755, 0775, false, "(mode 0775)",
         "xdg"},
        {"a sticky folder further up", 0644, 0755, 01777, false, "", ""},
        {"a link into a folder all can write", 0644, 0755, 0755, true,
         "(a folder above it) can be written by other users (mode 0777)", "elsewhere"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        std::filesystem::create_directories(dir / "xdg/zeltoken");
        std::filesystem::create_directories(dir / "elsewhere");
        std::filesystem::create_directories(dir / "home");
        const auto file = dir / "xdg/zeltoken/settings.ini";
        if (row.link) {
            dir.write("elsewhere/settings.ini", "service_host = 198.51.100.1:81\n");
            std::filesystem::create_symlink(dir / "elsewhere/settings.ini", file);
            // The folder is opened up only after the file and the link exist. The link itself lies
            // in folders that others cannot write.
            ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0777), 0);
        } else {
            dir.write("xdg/zeltoken/settings.ini", "service_host = 198.51.100.1:81\n");
        }
        // chmod follows a link, so in the link row this sets the mode of the file in `elsewhere`.
        ASSERT_EQ(::chmod(file.c_str(), row.file), 0);
        ASSERT_EQ(::chmod((dir / "xdg/zeltoken").c_str(), row.folder), 0);
        ASSERT_EQ(::chmod((dir / "xdg").c_str(), row.above), 0);
        ScopedEnv dirs("XDG_CONFIG_DIRS", (dir / "xdg").string());
        ScopedEnv home("ZELTOKEN_HOME", (dir / "home").string());
        ScopedEnv named("ZELTOKEN_SETTINGS", "");
        auto s = Settings::loadForProcess();
        if (*row.says == '\0') {
            ASSERT_TRUE(s.ok()) << s.error();
            EXPECT_EQ(s->serviceHost, "198.51.100.1:81");
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.code(), Errc::PermissionDenied);
            // The error names the path with its links resolved, so the expected one is resolved
            // too. For the link row that is the folder `elsewhere`, not the place under xdg where
            // the link lies.
            const std::string refused = std::filesystem::canonical(dir / row.named).string();
            // The blank after the path matters: without it, an error about
            // xdg/zeltoken/settings.ini would also match a row that expects xdg/zeltoken.
            EXPECT_NE(s.error().find("the system-wide settings file " + refused + " "),
                      std::string::npos)
                << s.error();
            EXPECT_NE(s.error().find(row.says), std::string::npos) << s.error();
            EXPECT_NE(s.error().find("make it root's and `chmod go-w " + refused + "`"),
                      std::string::npos)
                << s.error();
        }
    }
}

// Another user's file is refused even when nobody else may write it: its owner can. Only root
// can make a file another user owns.
TEST(SettingsTest, ASystemFileOfAnotherUserIsRefused) {
    // Ownership is given away with chown below, which an ordinary user may not do, so the test is
    // skipped rather than failed.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    // The file and its folder are given away in turn, each in a fresh tree, so that one refusal
    // cannot hide the other.
    for (const char* owned : {"xdg/zeltoken/settings.ini", "xdg/zeltoken"}) {
        SCOPED_TRACE(owned);
        test::TempDir dir;
        std::filesystem::create_directories(dir / "xdg/zeltoken");
        dir.write("xdg/zeltoken/settings.ini", "service_host = 198.51.100.1:81\n");
        ::chmod((dir / "xdg/zeltoken/settings.ini").c_str(), 0644);
        ::chmod((dir / "xdg/zeltoken").c_str(), 0755);
        // The modes set above give nobody but the owner write access, so the change of owner is
        // the only reason left for a refusal.
        ASSERT_EQ(::chown((dir / owned).c_str(), 65534, 65534), 0);
        ScopedEnv dirs("XDG_CONFIG_DIRS", (dir / "xdg").string());
        ScopedEnv home("ZELTOKEN_HOME", dir.path().string());
        ScopedEnv named("ZELTOKEN_SETTINGS", "");
        auto s = Settings::loadForProcess();
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.code(), Errc::PermissionDenied);
        // The length tells the two cases apart: "xdg/zeltoken" has 12 characters and
        // "xdg/zeltoken/settings.ini" has 25. Over 13 it is the file, whose path is followed
        // directly by " belongs"; for the folder, the note " (a folder" comes first.
        EXPECT_NE(s.error().find(std::filesystem::canonical(dir / owned).string() +
                                 (std::string(owned).size() > 13 ? " belongs" : " (a folder")),
                  std::string::npos)
            << s.error();
        EXPECT_NE(s.error().find("belongs to another user"), std::string::npos) << s.error();
    }
}

// libcurl sends "Host: host" for host:80 and drops leading zeros of a port; the signed URL is
// formed from the setting, so the setting takes that form when it is read.
TEST(SettingsTest, HostPortsTakeTheFormOfTheHostHeader) {
    struct Row {
        const char* written;
        const char* read;
    };
    // The port is read as a number and written back, so "00081" becomes 81 and "080" becomes 80,
    // which is then left out as the default of plain HTTP. 443 stays, since it is not the default
    // without https. In the bare 2001:db8::1 the last group is part of the address, not a port.
    const Row rows[] = {
        {"127.0.0.1:80", "127.0.0.1"},
        {"127.0.0.1:080", "127.0.0.1"},
        {"127.0.0.1:08080", "127.0.0.1:8080"},
        {"tokens.example.test:0443", "tokens.example.test:443"},
        {"[2001:db8::1]:80", "[2001:db8::1]"},
        {"[2001:db8::1]:00081", "[2001:db8::1]:81"},
        {"2001:db8::1", "2001:db8::1"},
        {"tokens.example.test", "tokens.example.test"},
        {"127.0.0.1:8080", "127.0.0.1:8080"},
    };
    for (const Row& row : rows) {
        // Both host settings follow the same rule, so each row is run once for each key.
        for (const char* key : {"service_host", "store_host"}) {
            auto parsed = Settings::parse(std::string(key) + " = " + row.written + "\n");
            ASSERT_TRUE(parsed.ok()) << row.written << ": " << parsed.error();
            EXPECT_EQ(std::string(key) == "service_host" ? parsed->serviceHost : parsed->storeHost,
                      row.read)
                << key << " = " << row.written;
        }
    }
}

// `https://` asks for TLS, and the port left out is HTTPS's (443); http:// or no scheme is plain
// HTTP. The URLs begin with the origin, scheme included, as sent and signed.
TEST(SettingsTest, AnHttpsHostKeepsItsSchemeApartFromTheHost) {
    struct Row {
        // `host` is what the field holds, without the scheme; `origin` is scheme and host
        // together.
        const char* written;
        const char* host;
        const char* origin;
    };
    const Row rows[] = {
        {"https://tokens.example.test", "tokens.example.test", "https://tokens.example.test"},
        {"https://tokens.example.test:443", "tokens.example.test", "https://tokens.example.test"},
        {"https://tokens.example.test:0443", "tokens.example.test", "https://tokens.example.test"},
        {"HTTPS://tokens.example.test:8443", "tokens.example.test:8443",
         "https://tokens.example.test:8443"},
        {"https://tokens.example.test:80", "tokens.example.test:80",
         "https://tokens.example.test:80"},
        {"https://[2001:db8::1]:443", "[2001:db8::1]", "https://[2001:db8::1]"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:80", "127.0.0.1", "http://127.0.0.1"},
        {"127.0.0.1:443", "127.0.0.1:443", "http://127.0.0.1:443"},
    };
    for (const Row& row : rows) {
        auto parsed = Settings::parse(std::string("service_host = ") + row.written +
                                      "\nstore_host = " + row.written + "\n");
        ASSERT_TRUE(parsed.ok()) << row.written << ": " << parsed.error();
        EXPECT_EQ(parsed->serviceHost, row.host) << row.written;
        EXPECT_EQ(parsed->serviceOrigin(), row.origin) << row.written;
        EXPECT_EQ(parsed->storeHost, row.host) << row.written;
        EXPECT_EQ(parsed->storeOrigin(), row.origin) << row.written;
    }
    // The monitor watches the host alone.
    auto parsed = Settings::parse("service_host = https://tokens.example.test:8443\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->serviceHostName(), "tokens.example.test");
    // Only service_host was set to https, so store_host keeps its default address and plain HTTP.
    EXPECT_EQ(parsed->storeOrigin(), "http://127.0.0.1:8080") << "each host has its own scheme";
}

TEST(SettingsTest, CaFileIsAnAbsolutePathOrNothing) {
    auto unset = Settings::parse("");
    ASSERT_TRUE(unset.ok());
    EXPECT_EQ(unset->caFile, "") << "the system's authorities";
    // The blank inside the path is kept, as only those at the ends of a value are trimmed.
    auto set = Settings::parse("ca_file = /etc/zeltoken/service ca.pem\n");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(set->caFile, "/etc/zeltoken/service ca.pem");
    // An empty value is allowed although it is not an absolute path: it means the same as leaving
    // the key out, so a user's file can undo a system file's ca_file.
    auto empty = Settings::parse("ca_file =\n");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->caFile, "");
}

// A missing file gives defaults elsewhere, but a path that the user named is meant to exist.
// Falling back here would let a typing error send requests to the default host without a word.
TEST(SettingsTest, ASettingsFileNamedButMissingIsAnError) {
    test::TempDir dir;
    ScopedEnv home("ZELTOKEN_HOME", dir.path().string());
    ScopedEnv named("ZELTOKEN_SETTINGS", (dir / "typo.ini").string());
    auto s = Settings::loadForProcess();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), Errc::NotFound);
    EXPECT_EQ(s.error(),
              (dir / "typo.ini").string() + " (named by ZELTOKEN_SETTINGS) does not exist");
}

// Every key the reference service reads is one the shared file may hold.
TEST(SettingsTest, TheServicesKeysAreKnown) {
    const auto source = zel::test::readFileBytes(ZEL_SERVER_CONFIG_SOURCE);
    ASSERT_TRUE(source) << ZEL_SERVER_CONFIG_SOURCE;
    const std::string& text = *source;
    // Matches calls such as settings.get("listen" and readInt(settings, "listen", and group 1
    // captures the key. The raw string needs its `re` delimiter because the pattern itself
    // contains `)"`, which would end a plain one.
    const std::regex read(R"re((?:settings\.get|readInt)\((?:settings, )?"([a-z_]+)")re");
    std::size_t found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), read);
         it != std::sregex_iterator(); ++it) {
        const std::string key = (*it)[1];
        ++found;
        const auto& known = Settings::knownKeys();
        // `key` is a std::string, so the comparison is by text and not by the address of the C
        // string.
        EXPECT_NE(std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }),
                  known.end())
            << key;
    }
    // Without a lower limit the test would pass with nothing checked if the calls were respelt and
    // the pattern stopped matching. Each read counts, so a key read twice adds two.
    EXPECT_GE(found, 20u) << "the scan finds the service's reads";
}

// zeltoken(1) names every key the token reads, and gives examples.
TEST(SettingsTest, TheManualPageNamesEveryTokenKey) {
    const auto source = zel::test::readFileBytes(ZEL_SETTINGS_SOURCE);
    const auto page = zel::test::readFileBytes(ZEL_MANUAL_PAGE);
    ASSERT_TRUE(source && page);
    // Finds the keys by their comparisons in the settings source, in the form key == "store_id". A
    // key handled in another form is not seen by this scan, so keep to that form when adding one.
    const std::regex read(R"re(key == "([a-z_]+)")re");
    std::size_t found = 0;
    for (auto it = std::sregex_iterator(source->begin(), source->end(), read);
         it != std::sregex_iterator(); ++it) {
        ++found;
        EXPECT_NE(page->find((*it)[1]), std::string::npos) << (*it)[1] << " is not in zeltoken.1";
    }
    EXPECT_GE(found, 12u) << "the scan finds the token's keys";
    EXPECT_NE(page->find(".SH EXAMPLES"), std::string::npos);
}

}  // namespace
}  // namespace zel
