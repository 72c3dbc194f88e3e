/*
 * Turns the text settings into a checked ServerConfig and stops at the first bad one, so a caller
 * gets either a complete configuration or an error. The order matters in places: the listen port
 * decides the default admin listener, and the data directory must be settled before the database,
 * outbox and key file paths that default into it. Integers are read and range-checked as 64-bit
 * values and narrowed to the fields' types afterwards. Files named by the settings are not read
 * here; only the CA files are checked to exist.
 */
#include "server/ServerConfig.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#ifndef ZEL_VERSION
// Used when the build defines no version; it is only the default of store_version, which a setting
// still overrides.
#define ZEL_VERSION "0.0.0"
#endif
#ifndef ZEL_HELP_PAGE
// A relative path, so this default depends on the directory the service is started in.
#define ZEL_HELP_PAGE "resources/help/default.html"
#endif

namespace zel::server {

namespace {

// Accepts a whole decimal number and nothing around it: "-5" parses, while "+5", " 5", "5s" and
// the empty text do not. A number beyond 64 bits sets `ec` and is refused too.
std::optional<std::int64_t> parseInt(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Reads an integer key within [min, max]; the fallback when the key is absent.
Status readInt(const Settings& settings, const std::string& key, std::int64_t min, std::int64_t max,
               std::int64_t& out) {
    // An absent key leaves `out` as it was, so the caller must put the default there first.
    const auto text = settings.get(key);
    if (!text) {
        return Status::success();
    }
    // Both bounds are included, and `out` is written only after the check, so a failure never
    // leaves a value out of range behind.
    const auto value = parseInt(*text);
    if (!value || *value < min || *value > max) {
        return Status::failure(Errc::BadSetting, "setting " + key + ": expected an integer from " +
                                                     std::to_string(min) + " to " +
                                                     std::to_string(max));
    }
    out = *value;
    return Status::success();
}

// Reads "host:port" ("[::1]:8080" for IPv6) of the setting `key`.
Status readListen(const std::string& text, const std::string& key, std::string& host, int& port) {
    // The last colon splits the text, because an IPv6 host holds colons itself: "[::1]:8080" gives
    // "[::1]" and "8080". A text that begins with its only colon, such as ":8080", has no host and
    // is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return Status::failure(Errc::BadSetting, "setting " + key + ": expected host:port");
    }
    std::string name = text.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);  // [::1]:8080
    }
    const auto number = parseInt(text.substr(colon + 1));
    // Port 0 is allowed and stands for any free port. A missing port, as in "localhost:", fails in
    // parseInt.
    if (!number || *number < 0 || *number > 65535) {
        return Status::failure(Errc::BadSetting, "setting " + key + ": bad port");
    }
    host = name;
    port = static_cast<int>(*number);
    return Status::success();
}

}  // namespace

// A CPU count of 0, which a system may report when it cannot tell, still gives one thread.
std::size_t defaultIoThreads(std::size_t cpus) {
    return std::max<std::size_t>(cpus, 1);
}

Result<ServerConfig> loadServerConfig(const Settings& settings,
                                      const std::string& environmentHome) {
    ServerConfig config;

    // Without the setting the service listens on the loopback address only, so it is reachable
    // from other machines only when configured to be.
    if (const Status listen = readListen(settings.get("listen", "127.0.0.1:8080"), "listen",
                                         config.listenHost, config.listenPort);
        !listen) {
        return Result<ServerConfig>::failure(listen.code(), listen.error());
    }
    // A service on any free port (a test's, a demo's) has its admin listener on one too.
    const std::string admin = config.listenPort == 0 ? "127.0.0.1:0" : "127.0.0.1:9080";
    if (const Status listen = readListen(settings.get("admin_listen", admin), "admin_listen",
                                         config.adminHost, config.adminPort);
        !listen) {
        return Result<ServerConfig>::failure(listen.code(), listen.error());
    }

    // The setting wins over the environment's directory, and that one over a folder relative to
    // the working directory.
    if (const auto dir = settings.get("data_dir")) {
        config.dataDir = *dir;
    } else if (!environmentHome.empty()) {
        config.dataDir = environmentHome;
    } else {
        config.dataDir = "zelserver-data";
    }
    // With data_dir "/srv/zel" the default is "sqlite:/srv/zel/zelserver.db". A database_url that
    // is set is taken as it stands, without a check here.
    config.databaseUrl =
        settings.get("database_url", "sqlite:" + (config.dataDir / "zelserver.db").string());

    const std::string gateway = settings.get("sms_gateway", "outbox");
    if (gateway == "outbox") {
        config.gateway = GatewayKind::Outbox;
    } else if (gateway == "webhook") {
        config.gateway = GatewayKind::Webhook;
    } else {
        return Result<ServerConfig>::failure(Errc::BadSetting,
                                             "setting sms_gateway: expected outbox or webhook");
    }
    config.outboxPath = settings.get("outbox_path", (config.dataDir / "outbox.jsonl").string());
    // Only these two spellings count; "True", "1" or "yes" stops the start instead of silently
    // meaning false.
    const std::string echo = settings.get("outbox_echo", "false");
    if (echo != "true" && echo != "false") {
        return Result<ServerConfig>::failure(Errc::BadSetting,
                                             "setting outbox_echo: expected true or false");
    }
    config.outboxEcho = echo == "true";
    config.webhookUrl = settings.get("webhook_url", "");
    // Checked only when the webhook gateway is chosen, where an empty URL fails as well because it
    // has neither prefix. With the outbox gateway the text is kept unchecked.
    if (config.gateway == GatewayKind::Webhook && config.webhookUrl.rfind("http://", 0) != 0 &&
        config.webhookUrl.rfind("https://", 0) != 0) {
        return Result<ServerConfig>::failure(
            Errc::BadSetting, "setting webhook_url: expected an http:// or https:// URL");
    }
    config.webhookCaFile = settings.get("webhook_ca_file", "");
    // The error_code overload does not throw, so a path that cannot be examined is reported like a
    // missing file. A directory is refused too.
    if (!config.webhookCaFile.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(config.webhookCaFile, ec)) {
            return Result<ServerConfig>::failure(
                Errc::BadSetting, "setting webhook_ca_file: no such file: " + config.webhookCaFile);
        }
    }

    config.webhookSecretFile = settings.get("webhook_secret_file", "");
    config.eventsUrl = settings.get("events_url", "");
    // An empty URL passes here, and then events_secret_file is not required either.
    if (!config.eventsUrl.empty() && config.eventsUrl.rfind("http://", 0) != 0 &&
        config.eventsUrl.rfind("https://", 0) != 0) {
        return Result<ServerConfig>::failure(
            Errc::BadSetting, "setting events_url: expected an http:// or https:// URL");
    }
    config.eventsSecretFile = settings.get("events_secret_file", "");
    if (!config.eventsUrl.empty() && config.eventsSecretFile.empty()) {
        // An event nobody can check is one anybody could have sent.
        return Result<ServerConfig>::failure(
            Errc::BadSetting, "setting events_secret_file: required with events_url");
    }
    config.eventsCaFile = settings.get("events_ca_file", "");
    if (!config.eventsCaFile.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(config.eventsCaFile, ec)) {
            return Result<ServerConfig>::failure(
                Errc::BadSetting, "setting events_ca_file: no such file: " + config.eventsCaFile);
        }
    }

    // 2147483647 as a number of seconds is about 68 years, so adding such a duration to a
    // present-day clock time stays far inside 64 bits.
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // readInt writes through a 64-bit signed reference, which the size_t fields cannot bind to.
    // These locals start with the fields' defaults, so an absent key gives the default back after
    // the casts below.
    std::int64_t pool = static_cast<std::int64_t>(config.databasePool);
    std::int64_t threads = static_cast<std::int64_t>(config.threads);
    std::int64_t ioThreads = static_cast<std::int64_t>(config.ioThreads);
    std::int64_t maxConnections = static_cast<std::int64_t>(config.maxConnections);
    std::int64_t requestQueue = static_cast<std::int64_t>(config.requestQueue);
    std::int64_t cacheEntries = static_cast<std::int64_t>(config.bindingCacheEntries);
    // Starts at 0 and not at the field's own default, so an absent max_connections_per_client ends
    // up the same as one set to 0.
    std::int64_t perClient = 0;
    std::int64_t headerMaxBytes = static_cast<std::int64_t>(config.headerMaxBytes);
    std::int64_t headerMaxLines = static_cast<std::int64_t>(config.headerMaxLines);
    std::int64_t bodyMaxBytes = static_cast<std::int64_t>(config.bodyMaxBytes);
    std::int64_t targetMaxBytes = static_cast<std::int64_t>(config.targetMaxBytes);
    // The list is built before the loop begins, so all the reads have run by then, and the first
    // failure in list order is the one reported. Values already written to `config` do not matter
    // in that case, as it is dropped. A new size_t setting needs a local above, a line here and a
    // cast below.
    for (const auto& status : {
             readInt(settings, "database_pool", 1, 1024, pool),
             readInt(settings, "threads", 1, 4096, threads),
             readInt(settings, "io_threads", 0, 1024, ioThreads),
             readInt(settings, "max_connections", 1, 1000000, maxConnections),
             readInt(settings, "request_queue", 1, 1000000, requestQueue),
             readInt(settings, "header_timeout_ms", 1, kMax, config.headerTimeoutMs),
             readInt(settings, "idle_timeout_ms", 1, kMax, config.idleTimeoutMs),
             readInt(settings, "shutdown_grace_ms", 0, kMax, config.shutdownGraceMs),
             readInt(settings, "database_timeout_ms", 0, kMax, config.databaseTimeoutMs),
             readInt(settings, "sqlite_cache_mb", 1, 1024 * 1024, config.sqliteCacheMb),
             readInt(settings, "binding_cache_entries", 0, 100000000, cacheEntries),
             readInt(settings, "header_max_bytes", 1024, 16 * 1024 * 1024, headerMaxBytes),
             readInt(settings, "header_max_lines", 1, 10000, headerMaxLines),
             readInt(settings, "body_max_bytes", 0, 64 * 1024 * 1024, bodyMaxBytes),
             readInt(settings, "target_max_bytes", 64, 16 * 1024 * 1024, targetMaxBytes),
             readInt(settings, "code_ttl_s", 1, kMax, config.codeTtlS),
             readInt(settings, "resend_interval_s", 0, kMax, config.resendIntervalS),
             readInt(settings, "daily_cap_phone", 1, kMax, config.dailyCapPhone),
             readInt(settings, "daily_cap_client", 1, kMax, config.dailyCapClient),
             readInt(settings, "daily_cap_network", 1, kMax, config.dailyCapNetwork),
             readInt(settings, "daily_cap_total", 1, kMax, config.dailyCapTotal),
             readInt(settings, "max_connections_per_client", 0, 1000000, perClient),
             readInt(settings, "signature_window_s", 1, kMax, config.signatureWindowS),
             readInt(settings, "lockout_failures", 1, kMax, config.lockoutFailures),
             readInt(settings, "lockout_base_s", 1, kMax, config.lockoutBaseS),
             readInt(settings, "lockout_max_s", 1, kMax, config.lockoutMaxS),
             readInt(settings, "rebind_hold_s", 0, kMax, config.rebindHoldS),
         }) {
        if (!status) {
            return Result<ServerConfig>::failure(status.code(), status.error());
        }
    }
    if (const Status days = readInt(settings, "audit_days", 0, 36500, config.auditDays); !days) {
        return Result<ServerConfig>::failure(days.code(), days.error());
    }
    // This compares the final values, so it must follow the reads: setting only one of the two can
    // fail against the other's default. Equal values are allowed and make every lockout equally
    // long.
    if (config.lockoutMaxS < config.lockoutBaseS) {
        return Result<ServerConfig>::failure(
            Errc::BadSetting, "setting lockout_max_s: must not be shorter than lockout_base_s");
    }
    config.defaultCountryCode = settings.get("default_country_code", config.defaultCountryCode);
    // Digits only, without a plus: "49" passes, "+49" and "0049" do not. An empty code passes both
    // tests.
    if (config.defaultCountryCode.size() > 3 ||
        config.defaultCountryCode.find_first_not_of("0123456789") != std::string::npos) {
        return Result<ServerConfig>::failure(
            Errc::BadSetting, "setting default_country_code: expected up to three digits");
    }
    // The default text goes through the same parser as a configured one, so the format has a
    // single reader.
    auto format = parseCodeFormat(settings.get("verification_code_format", "alphanumeric:12"));
    if (!format) {
        return Result<ServerConfig>::failure(format.code(), format.error());
    }
    config.codeFormat = format.value();
    config.secretKeyFile =
        settings.get("secret_key_file", (config.dataDir / "secret.key").string());
    config.verifyKeysFile = settings.get("verify_keys_file", "");
    // The lower bounds checked above are 0 or more, so no negative number can turn into a huge
    // size_t here.
    config.databasePool = static_cast<std::size_t>(pool);
    config.threads = static_cast<std::size_t>(threads);
    config.ioThreads = static_cast<std::size_t>(ioThreads);
    config.maxConnections = static_cast<std::size_t>(maxConnections);
    config.maxConnectionsPerClient = static_cast<std::size_t>(perClient);
    config.requestQueue = static_cast<std::size_t>(requestQueue);
    config.bindingCacheEntries = static_cast<std::size_t>(cacheEntries);
    config.headerMaxBytes = static_cast<std::size_t>(headerMaxBytes);
    config.headerMaxLines = static_cast<std::size_t>(headerMaxLines);
    config.bodyMaxBytes = static_cast<std::size_t>(bodyMaxBytes);
    config.targetMaxBytes = static_cast<std::size_t>(targetMaxBytes);
    config.storeVersion = settings.get("store_version", ZEL_VERSION);
    config.helpPage = settings.get("help_page", ZEL_HELP_PAGE);
    // Parsed even when the setting is absent, as an empty list; an entry the parser refuses stops
    // the start rather than being skipped.
    auto trusted = TrustedProxies::parse(settings.get("trusted_proxies", ""));
    if (!trusted) {
        return Result<ServerConfig>::failure(trusted.code(), trusted.error());
    }
    config.trustedProxies = std::move(trusted).value();
    return config;
}

}  // namespace zel::server
