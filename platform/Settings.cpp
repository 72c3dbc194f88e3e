/*
 * Turns key = value text into a Settings object and decides which files may supply it. Parsing
 * goes line by line: a value is checked and put in its typed field, and the accepted text is also
 * kept in raw, where the getters look it up. Loads build on a base, so layers stack: the
 * system-wide files first, the least important of them at the bottom, then one file of the user's,
 * each overriding just the keys it names. Before a file is read, its owner, its mode bits and the
 * folder holding it are checked, since whoever can write it chooses the hosts and keys. A bad line
 * or a refused file ends the whole load with an error, while a missing file leaves the base as it
 * was, unless it was asked for by name.
 */
#include "platform/Settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/FileIo.h"

namespace zel {

namespace {

// The token's keys, each applied below.
constexpr const char* kTokenKeys[] = {
    "service_host",
    "store_host",
    "store_id",
    "phone_cipher_key",
    "phone_cipher_iv",
    "signing_prefix",
    "token_epoch",
    "credential_store",
    "http_timeout_ms",
    "store_lookup_timeout_ms",
    "credential_timeout_ms",
    "clipboard_clear_s",
    "tray",
    "start_hidden",
    "ca_file",
};

// The reference service's own keys (server/ServerConfig.cpp reads them), kept here so that one
// file serves both sides and a misspelt key is caught on either.
constexpr const char* kServiceOnlyKeys[] = {
    "listen",
    "admin_listen",
    "data_dir",
    "database_url",
    "sms_gateway",
    "outbox_path",
    "outbox_echo",
    "webhook_url",
    "webhook_ca_file",
    "webhook_secret_file",
    "events_url",
    "events_secret_file",
    "events_ca_file",
    "database_pool",
    "database_timeout_ms",
    "sqlite_cache_mb",
    "binding_cache_entries",
    "threads",
    "io_threads",
    "max_connections",
    "max_connections_per_client",
    "request_queue",
    "header_timeout_ms",
    "idle_timeout_ms",
    "shutdown_grace_ms",
    "header_max_bytes",
    "header_max_lines",
    "body_max_bytes",
    "target_max_bytes",
    "code_ttl_s",
    "resend_interval_s",
    "daily_cap_phone",
    "daily_cap_client",
    "daily_cap_network",
    "daily_cap_total",
    "signature_window_s",
    "lockout_failures",
    "lockout_base_s",
    "lockout_max_s",
    "rebind_hold_s",
    "audit_days",
    "default_country_code",
    "verification_code_format",
    "secret_key_file",
    "verify_keys_file",
    "store_version",
    "help_page",
    "trusted_proxies",
};

// The result is a view into the caller's text, so it must not outlive that text. Stripping \r as
// well lets files with CRLF line ends parse like the others.
std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    // This search cannot fail: begin has already found a character that is not a blank.
    auto end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

// Accepts a whole decimal number and nothing else: no blanks, no trailing text, and nullopt rather
// than a wrapped value when it does not fit in 64 bits.
std::optional<std::int64_t> parseInt(std::string_view text) {
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading '+' is stepped over here.
    if (!text.empty() && text.front() == '+') {
        ++first;
    }
    auto [end, ec] = std::from_chars(first, last, value);
    // The test on end refuses "12ab", where from_chars stops happily after 12; first == last
    // covers empty text and a lone "+".
    if (ec != std::errc() || end != last || first == last) {
        return std::nullopt;
    }
    return value;
}

bool isPrintableAscii(std::string_view text) {
    for (char c : text) {
        // Bytes from 0x80 up are refused whichever way char is signed: as negative numbers they
        // fall below 0x20, as positive ones they lie above 0x7e.
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

bool hasBlankOrControl(std::string_view text) {
    for (char c : text) {
        // Without the cast, a UTF-8 byte such as 0xc3 would be negative where char is signed and
        // would count as a control character; with it, such bytes pass.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

// host, host:port, [v6] or [v6]:port; a bare IPv6 address (two colons or more) has no port.
struct HostPort {
    // A view into the text given to splitHostPort, without the brackets of an IPv6 address; it
    // must not outlive that text.
    std::string_view host;
    // An empty view means a colon with nothing after it, as in "host:", and checkHost refuses
    // that; nullopt means that no port was written at all.
    std::optional<std::string_view> port;
};

// Only splits and validates nothing: "[::1]:8443" gives "::1" and "8443", "example.org:80" gives
// "example.org" and "80", and "::1" comes back whole.
HostPort splitHostPort(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            // An unclosed bracket comes back whole as the host; checkHost refuses such a value
            // before it splits it.
            return {text, std::nullopt};
        }
        std::string_view host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() == ':') {
            return {host, rest.substr(1)};
        }
        return {host, std::nullopt};
    }
    auto colon = text.find(':');
    // Exactly one colon marks a port. A second one means a bare IPv6 address, whose last group
    // must not be taken for a port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        return {text.substr(0, colon), text.substr(colon + 1)};
    }
    return {text, std::nullopt};
}

// A host setting: host[:port] is plain HTTP, http://host[:port] the same written out, and
// https://host[:port] TLS. The scheme is matched without case and kept in lower case.
struct SchemeHost {
    // "http" also when the value named no scheme, so this is never empty.
    std::string scheme;
    // A view into the value given to splitScheme, which has to stay alive as long as this is used.
    std::string_view hostPort;
};

SchemeHost splitScheme(std::string_view value) {
    for (const char* scheme : {"http", "https"}) {
        const std::string_view name(scheme);
        // The length test comes first because std::equal would otherwise read past the end of a
        // short value.
        if (value.size() >= name.size() + 3 &&
            std::equal(name.begin(), name.end(), value.begin(),
                       [](char a, char b) {
                           // Only the value's letter is folded to lower case; the names in the
                           // loop are in lower case already.
                           return a ==
                                  (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
                       }) &&
            value.substr(name.size(), 3) == "://") {
            return {std::string(name), value.substr(name.size() + 3)};
        }
    }
    return {"http", value};
}

// Gives the reason for a refusal, or nothing when the value is good. The text leaves out the key's
// name, which apply puts in front. normalizedHost relies on these checks and does not repeat them.
std::optional<std::string> checkHost(std::string_view value) {
    if (value.empty() || hasBlankOrControl(value)) {
        return std::string("must be host or host:port");
    }
    const std::string_view rest = splitScheme(value).hostPort;
    // A scheme other than the two, or a path, would end up in the middle of the URL the token
    // signs.
    if (rest.find("://") != std::string_view::npos) {
        // Tested before the search for a slash, which would also match here and would complain of
        // a path instead of the scheme.
        return std::string("must be host[:port] or https://host[:port]; no other scheme is known");
    }
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        return std::string("must be host or host:port, without a path");
    }
    if (rest.find('@') != std::string_view::npos) {
        return std::string("must be host or host:port, without a user name");
    }
    if (rest.empty() || (rest.front() == '[' && rest.find(']') == std::string_view::npos)) {
        return std::string("must be host or host:port");
    }
    HostPort hp = splitHostPort(rest);
    // Catches a port without a host, such as ":80" or "[]:80".
    if (hp.host.empty()) {
        return std::string("must be host or host:port");
    }
    if (hp.port) {
        auto port = parseInt(*hp.port);
        // parseInt lets "+80" through as 80, so the sign is refused separately. It is looked at
        // last, when the parse has shown that the port text is not empty and front() may be
        // called.
        if (!port || *port < 1 || *port > 65535 || hp.port->front() == '+') {
            return std::string("has a port that is not a number from 1 to 65535");
        }
    }
    return std::nullopt;
}

// host[:port] as libcurl puts it in the Host header, so that the URL the token signs and the
// request the service sees agree: the port without leading zeros, and none at all when it is
// the scheme's default (80 for HTTP, 443 for HTTPS). `value` has passed checkHost, scheme removed.
std::string normalizedHost(std::string_view value, std::string_view scheme) {
    // With https, "example.org:0443" becomes "example.org" and "[::1]:08443" becomes "[::1]:8443";
    // with http, "example.org:443" keeps its port.
    HostPort hp = splitHostPort(value);
    if (!hp.port) {
        return std::string(value);
    }
    // Dereferenced without a test, because checkHost has already parsed this same port.
    const std::int64_t port = *parseInt(*hp.port);
    // splitHostPort drops the brackets, so they are noted here and put back below; without them
    // the address and the port would run together.
    const bool bracketed = !value.empty() && value.front() == '[';
    std::string host;
    if (bracketed) {
        // Appended piece by piece: GCC 12's -Wrestrict misreads "[" + std::string at -O2.
        host.append("[").append(hp.host).append("]");
    } else {
        host.assign(hp.host);
    }
    if (port == (scheme == "https" ? 443 : 80)) {
        return host;
    }
    return host + ":" + std::to_string(port);
}

// Edit distance between two keys, for the suggestion beside an unknown one.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // One row of the usual table is enough: row[j] is the distance from the letters of a taken so
    // far to the first j letters of b. It starts as 0, 1, 2 and so on, the cost of building b from
    // nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the value up and to the left, which the row overwrites as it is updated in place.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three choices are dropping a letter of a, adding a letter of b, and keeping or
            // replacing one. Two swapped letters therefore cost 2: "tary" is 2 away from "tray".
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string unknownKeyError(const std::string& key) {
    std::string_view nearest;
    std::size_t best = std::string::npos;
    for (const char* known : Settings::knownKeys()) {
        const std::size_t d = editDistance(key, known);
        // The strict comparison keeps the first of several equally near keys, and knownKeys lists
        // the token's keys before the service's, so the token's key wins a tie.
        if (d < best) {
            best = d;
            nearest = known;
        }
    }
    std::string error = "unknown key '" + key + "'";
    // Only a near miss is a suggestion: a third of the key's letters at most.
    if (!nearest.empty() && best <= std::max<std::size_t>(2, key.size() / 3)) {
        error += " (did you mean " + std::string(nearest) + "?)";
    }
    return error;
}

std::optional<int> parseMillis(std::string_view value) {
    auto n = parseInt(value);
    // The range is checked in 64 bits, before the cast to int could change the number. Zero is
    // refused, so a timeout set in a file is at least 1 ms.
    if (!n || *n < 1 || *n > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(*n);
}

// Applies one known key; an error text (which never carries a secret's value) or nothing.
std::optional<std::string> apply(Settings& s, const std::string& key, const std::string& value) {
    // For the values that need an exact length. The error names the key and the length but not the
    // value, and the target is left alone on failure.
    auto fixedAscii = [&](std::string& target, std::size_t length) -> std::optional<std::string> {
        if (value.size() != length || !isPrintableAscii(value)) {
            return key + " must be " + std::to_string(length) + " ASCII characters";
        }
        target = value;
        return std::nullopt;
    };
    if (key == "service_host" || key == "store_host") {
        if (auto error = checkHost(value)) {
            return key + " " + *error;
        }
        const bool service = key == "service_host";
        // parts.hostPort looks into value, and normalizedHost needs the scheme to know the default
        // port, so the scheme is moved out only after that call.
        SchemeHost parts = splitScheme(value);
        (service ? s.serviceHost : s.storeHost) = normalizedHost(parts.hostPort, parts.scheme);
        (service ? s.serviceScheme : s.storeScheme) = std::move(parts.scheme);
    } else if (key == "store_id") {
        if (value.empty() || hasBlankOrControl(value)) {
            return std::string("store_id must be a non-empty word");
        }
        s.storeId = value;
    } else if (key == "phone_cipher_key") {
        return fixedAscii(s.phoneCipherKey, 32);
    } else if (key == "phone_cipher_iv") {
        return fixedAscii(s.phoneCipherIv, 16);
    } else if (key == "signing_prefix") {
        return fixedAscii(s.signingPrefix, 9);
    } else if (key == "token_epoch") {
        auto n = parseInt(value);
        if (!n) {
            return "token_epoch must be an integer, not '" + value + "'";
        }
        // Negative epochs are allowed if they are whole minutes: -120 passes, while 90 leaves 30
        // and is refused.
        if (*n % 60 != 0) {
            return std::string("token_epoch must be a whole multiple of 60 seconds");
        }
        s.tokenEpoch = *n;
    } else if (key == "credential_store") {
        if (value == "auto") {
            s.credentialStore = CredentialBackend::Auto;
        } else if (value == "secret-service") {
            s.credentialStore = CredentialBackend::SecretService;
        } else if (value == "file") {
            s.credentialStore = CredentialBackend::File;
        } else {
            return "credential_store must be auto, secret-service or file, not '" + value + "'";
        }
    } else if (key == "ca_file") {
        // Read when an https request is sent, so that a verb that sends none never opens it.
        const bool control = std::any_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        // An empty value is accepted and clears a path set by a lower layer. Spaces are allowed,
        // as a path may hold them; control characters are not.
        if (!value.empty() && (value.front() != '/' || control)) {
            return std::string("ca_file must be an absolute path");
        }
        s.caFile = value;
    } else if (key == "clipboard_clear_s") {
        auto n = parseInt(value);
        // 0 is within the range, and the upper bound is one day, which also makes the cast to int
        // below lossless.
        if (!n || *n < 0 || *n > 86400) {
            return "clipboard_clear_s must be a whole number of seconds from 0 to 86400, not '" +
                   value + "'";
        }
        s.clipboardClearSeconds = static_cast<int>(*n);
    } else if (key == "tray") {
        if (value == "true") {
            s.tray = true;
        } else if (value == "false") {
            s.tray = false;
        } else {
            return "tray must be true or false, not '" + value + "'";
        }
    } else if (key == "start_hidden") {
        if (value == "true") {
            s.startHidden = true;
        } else if (value == "false") {
            s.startHidden = false;
        } else {
            return "start_hidden must be true or false, not '" + value + "'";
        }
    } else if (key == "http_timeout_ms" || key == "store_lookup_timeout_ms" ||
               key == "credential_timeout_ms") {
        auto ms = parseMillis(value);
        if (!ms) {
            return key + " must be a whole number of milliseconds from 1, not '" + value + "'";
        }
        (key == "http_timeout_ms"           ? s.httpTimeoutMs
         : key == "store_lookup_timeout_ms" ? s.storeLookupTimeoutMs
                                            : s.credentialTimeoutMs) = *ms;
    } else if (std::find_if(std::begin(kServiceOnlyKeys), std::end(kServiceOnlyKeys),
                            [&](const char* k) { return key == k; }) ==
               std::end(kServiceOnlyKeys)) {
        // Reached only by a key in neither list, so a new key for the token needs both an entry in
        // kTokenKeys and a branch above; with the entry alone it would be reported as unknown.
        return unknownKeyError(key);
    }
    // A key of the service also ends here: its value is not checked and no typed field changes,
    // and parse merely keeps its text in raw.
    return std::nullopt;
}

// HOME comes before the user database, so a caller can redirect it; an empty HOME counts as unset.
std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 even when the user has no entry, so found has to be tested as well. Its
    // strings lie in the local buffer, and the returned path copies pw_dir before the buffer goes
    // away.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

// Builds the refusal the file checks share. `named` is the path at fault, which may be a folder
// rather than the settings file, and it is also the one put in the suggested chmod command.
Status refuseFile(const char* what, const std::filesystem::path& named, const struct stat& st,
                  const char* reason, const char* fix) {
    char mode[8];
    // The mask keeps the permission bits with setuid, setgid and sticky, at most four octal
    // digits, so the text always fits: a file open to its group shows as 0664.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::failure(Errc::PermissionDenied, std::string(what) + " " + named.string() + " " +
                                                       reason + " (mode " + mode +
                                                       "), so it is not used; " + fix +
                                                       " `chmod go-w " + named.string() + "`");
}

}  // namespace

const std::vector<const char*>& Settings::knownKeys() {
    // Built once, on the first call, and shared from then on. The pointers lead to string
    // literals, so they stay valid for the whole run.
    static const std::vector<const char*> keys = [] {
        std::vector<const char*> all(std::begin(kTokenKeys), std::end(kTokenKeys));
        all.insert(all.end(), std::begin(kServiceOnlyKeys), std::end(kServiceOnlyKeys));
        return all;
    }();
    return keys;
}

// Looks in raw, so it gives the trimmed text from the file, not the normalised form in the typed
// fields: a host written with its default port still shows the port here.
std::optional<std::string> Settings::get(const std::string& key) const {
    auto it = raw.find(key);
    if (it == raw.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string Settings::get(const std::string& key, const std::string& fallback) const {
    auto value = get(key);
    // A key present with an empty value gives the empty text, not the fallback.
    return value ? *value : fallback;
}

std::int64_t Settings::getInt(const std::string& key, std::int64_t fallback) const {
    auto value = get(key);
    if (!value) {
        return fallback;
    }
    auto n = parseInt(*value);
    // Text that is not a number gives the fallback just as a missing key does; a caller that must
    // tell the two apart has to use get.
    return n ? *n : fallback;
}

std::string Settings::serviceHostName() const {
    // serviceHost may carry a port and brackets: "[::1]:8443" gives "::1". The result is a copy,
    // as the split returns only a view into the member.
    return std::string(splitHostPort(serviceHost).host);
}

Result<Settings> Settings::parse(const std::string& text) {
    return parse(text, Settings{});
}

// Lays the text over base: keys it does not name keep base's values, and a repeated key takes its
// last value. The first bad line gives up the whole result, so a caller never sees half-applied
// settings.
Result<Settings> Settings::parse(const std::string& text, Settings base) {
    Settings settings = std::move(base);
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // The bound is <= so that a last line without a newline is read too. start may equal the size,
    // which gives one empty line that is skipped; start then moves past the size and the loop
    // ends.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++lineNumber;
        std::string_view line = trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        // '#' opens a comment only at the start of a line; later in a line it belongs to the
        // value.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The line's text is never quoted back: it may hold a secret.
        auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            return Result<Settings>::failure(
                Errc::BadSetting, "line " + std::to_string(lineNumber) + ": expected key = value");
        }
        // The split is at the first '=', so a value may itself contain more of them, as the query
        // of a URL does.
        std::string key(trim(line.substr(0, equals)));
        std::string value(trim(line.substr(equals + 1)));
        if (key.empty() || hasBlankOrControl(key)) {
            return Result<Settings>::failure(
                Errc::BadSetting, "line " + std::to_string(lineNumber) + ": expected key = value");
        }
        if (auto error = apply(settings, key, value)) {
            return Result<Settings>::failure(Errc::BadSetting,
                                             "line " + std::to_string(lineNumber) + ": " + *error);
        }
        // Stored only after apply has accepted it, so each key a file adds to raw is a known one.
        settings.raw[key] = value;
    }
    return settings;
}

Status checkNotWritableByOthers(const std::filesystem::path& path, const char* what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return Status::success();  // missing: nothing another user could have put there
    }
    constexpr const char* fix = "make it the user's own and";
    // The effective user is the one whose rights the process uses to read the file. Root is
    // accepted as owner too, since root could change the file in any case.
    const uid_t self = ::geteuid();
    if (st.st_uid != self && st.st_uid != 0) {
        return refuseFile(what, path, st, "belongs to another user", fix);
    }
    // Group and others are both barred: 0644 passes, 0664 and 0646 do not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuseFile(what, path, st, "can be written by other users", fix);
    }
    // A file with good bits can still be renamed away and replaced by anyone who may write in its
    // folder, so the folder counts as well.
    if (!S_ISDIR(st.st_mode)) {
        std::filesystem::path folder = path.parent_path();
        // A bare name such as "settings.ini" has no parent path; its folder is the current one.
        if (folder.empty()) {
            folder = ".";
        }
        struct stat fst {};
        // The sticky bit excuses a shared folder, because there only the owner of a file, the
        // owner of the folder or root can remove or rename the file. A folder with mode 1777
        // passes and one with 0777 does not.
        if (::stat(folder.c_str(), &fst) == 0 && (fst.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
            (fst.st_mode & S_ISVTX) == 0) {
            return refuseFile(what, folder, fst, "(its folder) lets other users replace it", fix);
        }
    }
    return Status::success();
}

// Gives the candidates in the order of the variable, the most important first, whether or not they
// exist; loadForProcess reads them backwards.
std::vector<std::filesystem::path> systemSettingsFiles() {
    std::vector<std::filesystem::path> files;
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : "/etc/xdg";
    while (!list.empty()) {
        const auto colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        // Without a colon left, the list is emptied, which ends the loop; colon + 1 would wrap
        // round to 0 there and repeat the last entry for ever.
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        // Empty and relative entries are skipped: "/a::b:/c" gives files under /a and /c only.
        if (!dir.empty() && dir.front() == '/') {
            files.push_back(std::filesystem::path(dir) / "zeltoken" / "settings.ini");
        }
    }
    return files;
}

// Stricter than checkNotWritableByOthers: it tests the file and then every folder up to the root,
// since someone who can write in any of them could swap the whole branch below it.
Status checkSystemFileNotWritableByOthers(const std::filesystem::path& path) {
    constexpr const char* what = "the system-wide settings file";
    constexpr const char* fix = "make it root's and";
    std::error_code ec;
    // The folders above the file itself, not above a link to it, decide who can replace it.
    const std::filesystem::path file = std::filesystem::canonical(path, ec);
    if (ec) {
        return Status::success();  // missing: the reading says so when it is anything else
    }
    const uid_t self = ::geteuid();
    std::filesystem::path at = file;
    for (;;) {
        struct stat st {};
        // The path was resolved a moment ago, so a failure here means that it cannot be judged,
        // and it is refused rather than let through.
        if (::stat(at.c_str(), &st) != 0) {
            return Status::failure(Errc::PermissionDenied, std::string(what) + " " + path.string() +
                                                               ": cannot check " + at.string() +
                                                               ", so it is not used");
        }
        const char* role = at == file ? "" : "(a folder above it) ";
        const std::filesystem::path& named = at;
        if (st.st_uid != self && st.st_uid != 0) {
            return refuseFile(what, named, st,
                              (std::string(role) + "belongs to another user").c_str(), fix);
        }
        // Only a folder is excused by its sticky bit; on a plain file the bit does not stop anyone
        // from writing to it.
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
            return refuseFile(what, named, st,
                              (std::string(role) + "can be written by other users").c_str(), fix);
        }
        // Tested after the root has been checked too, and before the step up: the parent of the
        // root is the root itself, so the loop would not end without this.
        if (at == at.root_path()) {
            return Status::success();
        }
        at = at.parent_path();
    }
}

namespace {

// Reads `path` over `base` once `checked` has passed; a missing file gives `base`.
Result<Settings> loadChecked(const std::filesystem::path& path, Settings base,
                             const Status& checked) {
    // The check's failure is returned before the file is opened, so nothing from a refused file
    // gets into the settings.
    if (!checked) {
        return Result<Settings>::failure(checked.code(), checked.error());
    }
    const Result<std::string> file = fileio::readWhole(path);
    // Only a missing file falls back to base. Any other read error is reported, so that a file
    // which exists but cannot be read is not quietly passed over.
    if (!file && file.code() == Errc::NotFound) {
        return base;
    }
    if (!file) {
        return Result<Settings>::failure(file.code(),
                                         "cannot read " + path.string() + ": " + file.error());
    }
    Result<Settings> parsed = Settings::parse(*file, std::move(base));
    if (!parsed) {
        // The parser knows only line numbers; the path put in front tells which of the layered
        // files is wrong.
        return Result<Settings>::failure(parsed.code(), path.string() + " " + parsed.error());
    }
    return parsed;
}

}  // namespace

Result<Settings> Settings::load(const std::filesystem::path& path) {
    return load(path, Settings{});
}

Result<Settings> Settings::load(const std::filesystem::path& path, Settings base) {
    return loadChecked(path, std::move(base), checkNotWritableByOthers(path, "the settings file"));
}

Result<Settings> Settings::loadForProcess() {
    // An administrator's file for every user of the machine, beneath the user's own.
    Settings system;
    const std::vector<std::filesystem::path> files = systemSettingsFiles();
    // Backwards, because a later load overrides an earlier one: with "/a:/b" the file under /b is
    // read first and the one under /a has the last word.
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        // Most machines have none: one look rather than a walk up its folders.
        struct stat st {};
        // Only a plain ENOENT skips the file; other failures go on to the check and the read.
        // errno is looked at only once stat has failed, when it is meaningful.
        if (::stat(file->c_str(), &st) != 0 && errno == ENOENT) {
            continue;
        }
        Result<Settings> layered =
            loadChecked(*file, std::move(system), checkSystemFileNotWritableByOthers(*file));
        if (!layered) {
            return layered;
        }
        // The result holds all the layers so far and becomes the base of the next one.
        system = std::move(layered).value();
    }
    const char* named = std::getenv("ZELTOKEN_SETTINGS");
    if (named != nullptr && *named != '\0') {
        // A file asked for by name is never silently replaced by the defaults.
        std::error_code ec;
        // This test has to come before load, which would take a missing file as a reason to return
        // the system layer unchanged.
        if (!std::filesystem::exists(named, ec)) {
            return Result<Settings>::failure(
                Errc::NotFound,
                std::string(named) + " (named by ZELTOKEN_SETTINGS) does not exist");
        }
        return load(named, std::move(system));
    }
    // Here a missing file is normal: the user then gets the system-wide values, or the defaults
    // where there are none.
    return load(tokenHome() / "settings.ini", std::move(system));
}

// ZELTOKEN_HOME wins and is used exactly as given, with no "zeltoken" folder added; the two other
// places get one.
std::filesystem::path tokenHome() {
    const char* home = std::getenv("ZELTOKEN_HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Testing the first character also rules out an empty value, whose first character is the
    // terminating zero.
    if (config != nullptr && *config == '/') {
        return std::filesystem::path(config) / "zeltoken";
    }
    return homeFolder() / ".config" / "zeltoken";
}

}  // namespace zel
