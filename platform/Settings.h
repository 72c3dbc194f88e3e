#pragma once
// Settings: compiled-in defaults, overridden by settings.ini (lines `key = value`, `#` comments)
// in the token home, or by the file that ZELTOKEN_SETTINGS names. The client and the reference
// service read the same file; keys one side does not know are kept for the other.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/CredentialStore.h"
#include "platform/Result.h"

namespace zel {

struct Settings {
    std::string serviceHost = "127.0.0.1:8080";  // host[:port], without the scheme
    std::string serviceScheme = "http";          // "https" for `service_host = https://...`
    std::string storeHost = "127.0.0.1:8080";
    std::string storeScheme = "http";
    std::string storeId = "1000000001";
    std::string phoneCipherKey = "zeltoken-dev-phone-cipher-key-32";  // 32 ASCII characters
    std::string phoneCipherIv = "zeltoken-dev-iv!";                   // 16 ASCII characters
    std::string signingPrefix = "zel-sign:";                          // 9 ASCII characters
    std::int64_t tokenEpoch = 1262304000;  // 2010-01-01 00:00:00 UTC, a whole minute
    CredentialBackend credentialStore = CredentialBackend::Auto;
    int httpTimeoutMs = 60000;         // the platform's default request time-out
    int storeLookupTimeoutMs = 20000;  // the update check's lookup
    int credentialTimeoutMs = 5000;    // one Secret Service call
    int clipboardClearSeconds = 30;    // a copied code leaves the clipboard after this; 0 keeps it
    bool tray = false;                 // closing the window keeps the tray icon (and the app)
    bool startHidden = false;          // the desktop app starts in the tray, where there is one
    std::string caFile;  // the authorities (PEM) an https host is checked against; "": the system's

    // Every key of the file, the known ones included, as written (the service's own keys live
    // here: listen address, database URL, SMS gateway, limits).
    std::map<std::string, std::string> raw;

    std::optional<std::string> get(const std::string& key) const;
    std::string get(const std::string& key, const std::string& fallback) const;
    std::int64_t getInt(const std::string& key, std::int64_t fallback) const;

    // The host part of serviceHost (no scheme, no port), which the reachability monitor watches.
    std::string serviceHostName() const;
    // scheme + "://" + host[:port]: what every URL to the service or the store begins with.
    std::string serviceOrigin() const { return serviceScheme + "://" + serviceHost; }
    std::string storeOrigin() const { return storeScheme + "://" + storeHost; }

    // Every key a settings file may hold: the token's and the reference service's.
    static const std::vector<const char*>& knownKeys();

    // Parses settings text over the compiled-in defaults. A malformed line, an unknown key (the
    // nearest known one suggested) or a bad value is an error naming the line. A host is
    // host[:port] (plain HTTP) or https://host[:port] and keeps the form libcurl sends in the
    // Host header: no leading zeros in the port, no port that is the scheme's default.
    static Result<Settings> parse(const std::string& text);
    // The same over `base` instead of the defaults (a system-wide file's settings, say).
    static Result<Settings> parse(const std::string& text, Settings base);
    // Loads `path` over `base` (the defaults); a missing file gives `base`. A file that other users
    // can write (see checkNotWritableByOthers) is refused: it names the service host and the shared
    // keys.
    static Result<Settings> load(const std::filesystem::path& path);
    static Result<Settings> load(const std::filesystem::path& path, Settings base);
    // The settings of this process, key by key: the compiled-in defaults, under the system-wide
    // files (systemSettingsFiles, the least important first, each checked by
    // checkSystemFileNotWritableByOthers), under the user's file: ZELTOKEN_SETTINGS (which must
    // exist), else tokenHome()/settings.ini. A missing file adds nothing.
    static Result<Settings> loadForProcess();
};

// ZELTOKEN_HOME, else $XDG_CONFIG_HOME/zeltoken, else ~/.config/zeltoken.
std::filesystem::path tokenHome();

// The system-wide settings files, most important first: zeltoken/settings.ini in each folder of
// $XDG_CONFIG_DIRS (colon-separated absolute paths; relative ones are ignored), else in /etc/xdg.
std::vector<std::filesystem::path> systemSettingsFiles();

// Success when no other user can change the system-wide file `path`: it is missing, or the file
// and every folder above it (symbolic links resolved) belong to root or this process's user, and
// neither the file nor a folder lets group or others write it (a folder with the sticky bit
// may). Errc::PermissionDenied names the path, its mode and the fix.
Status checkSystemFileNotWritableByOthers(const std::filesystem::path& path);

// Success when no other user can change `path`: it is missing, or it is owned by this process's
// user or by root and neither its group nor others may write it. For a file, its folder must
// not let others replace it either (group or others may write it, without the sticky bit).
// Errc::PermissionDenied names the path, its mode and the fix; `what` says what it is ("the
// settings file", "the token home").
Status checkNotWritableByOthers(const std::filesystem::path& path, const char* what);

}  // namespace zel
