// The service's own settings keys: defaults, values, refusals.
#include "server/ServerConfig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

// Builds settings in memory and checks what loadServerConfig makes of them: a filled ServerConfig,
// or a BadSetting error whose message names the key at fault. The helper puts key and value texts
// straight into Settings::raw, so no settings file is needed. The loader's second argument is a
// folder, which one test uses to move the default paths. Besides single values, the tests cover
// keys that depend on each other: a gateway and its URL, events and their secret, the shortest and
// longest lockout, the service's port and the admin port.
Settings with(std::map<std::string, std::string> keys) {
    Settings settings;
    settings.raw = std::move(keys);
    return settings;
}

// Pins the defaults, so a default changed in the loader has to be changed here as well.
TEST(ServerConfigTest, Defaults) {
    const auto config = loadServerConfig(Settings{}, "");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->listenHost, "127.0.0.1");
    EXPECT_EQ(config->listenPort, 8080);
    EXPECT_EQ(config->adminHost, "127.0.0.1");
    EXPECT_EQ(config->adminPort, 9080);
    EXPECT_EQ(config->dataDir, "zelserver-data");
    // The database and the outbox both lie under dataDir when neither is set.
    EXPECT_EQ(config->databaseUrl, "sqlite:zelserver-data/zelserver.db");
    EXPECT_EQ(config->gateway, GatewayKind::Outbox);
    EXPECT_EQ(config->outboxPath, "zelserver-data/outbox.jsonl");
    EXPECT_FALSE(config->outboxEcho);
    EXPECT_EQ(config->codeTtlS, 300);
    // Shorter than the code's 300 s, so a new code can be asked for while the last one is still
    // live.
    EXPECT_EQ(config->resendIntervalS, 60);
    EXPECT_EQ(config->signatureWindowS, 300);
    EXPECT_EQ(config->lockoutFailures, 10);
    EXPECT_EQ(config->lockoutBaseS, 60);
    // The lock doubles from its base up to this bound: 60, 120, 240, 480, 960 and 1920 s, and the
    // seventh would be 3840 but is held at 3600.
    EXPECT_EQ(config->lockoutMaxS, 3600);
    EXPECT_EQ(config->rebindHoldS, 0) << "no hold unless asked";
    EXPECT_TRUE(config->eventsUrl.empty()) << "no events unless asked";
    EXPECT_EQ(config->defaultCountryCode, "86");
    EXPECT_EQ(config->dailyCapClient, 50);
    // Four clients that use up their 50 fill one network's cap, and fifty such networks fill the
    // service's 10000.
    EXPECT_EQ(config->dailyCapNetwork, 200);
    EXPECT_EQ(config->dailyCapTotal, 10000);
    // The setting stays 0 in the config; the real number is not worked out by the loader.
    EXPECT_EQ(config->maxConnectionsPerClient, 0U) << "a quarter of max_connections";
    EXPECT_EQ(config->auditDays, 90);
}

// The folder given takes the place of zelserver-data in both default paths.
TEST(ServerConfigTest, TokenHomeIsTheDefaultDataFolder) {
    const auto config = loadServerConfig(Settings{}, "/srv/zel");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->databaseUrl, "sqlite:/srv/zel/zelserver.db");
    EXPECT_EQ(config->outboxPath, "/srv/zel/outbox.jsonl");
}

TEST(ServerConfigTest, ReadsItsKeys) {
    const test::TempDir dir;
    const std::string authorities = (dir.path() / "sms-ca.pem").string();
    // The file has to exist, since a missing webhook_ca_file is refused. One header line is enough
    // here, so loading the settings does not parse the certificate. The unnamed stream closes the
    // file before the loader looks for it.
    std::ofstream(authorities) << "-----BEGIN CERTIFICATE-----\n";
    // Values differ from the defaults pinned above, so a key that is not read shows up:
    // lockout_failures would stay 10 instead of 3, audit_days 90 instead of 0.
    const auto config =
        loadServerConfig(with({{"listen", "[::1]:0"},
                               {"database_url", "postgresql://zel@/zel?host=/run/pg"},
                               {"sms_gateway", "webhook"},
                               {"webhook_url", "https://sms.example.org/send"},
                               {"webhook_ca_file", authorities},
                               {"database_timeout_ms", "0"},
                               {"sqlite_cache_mb", "512"},
                               {"binding_cache_entries", "0"},
                               {"outbox_echo", "true"},
                               {"lockout_failures", "3"},
                               {"daily_cap_network", "7"},
                               {"daily_cap_total", "900"},
                               {"max_connections_per_client", "12"},
                               {"audit_days", "0"},
                               {"store_version", "2.0"}}),
                         "");
    ASSERT_TRUE(config) << config.error();
    // The brackets only part an IPv6 address from its port: "[::1]:0" gives the host ::1 and the
    // port 0.
    EXPECT_EQ(config->listenHost, "::1");
    // Port 0 is valid and asks the system for any free port; 70000 and -1 are refused in the next
    // test.
    EXPECT_EQ(config->listenPort, 0);
    EXPECT_EQ(config->databaseUrl, "postgresql://zel@/zel?host=/run/pg");
    EXPECT_EQ(config->gateway, GatewayKind::Webhook);
    EXPECT_EQ(config->webhookUrl, "https://sms.example.org/send");
    EXPECT_EQ(config->webhookCaFile, authorities);
    // 0 is accepted here, while -1 is refused below.
    EXPECT_EQ(config->databaseTimeoutMs, 0);
    EXPECT_EQ(config->sqliteCacheMb, 512);
    EXPECT_EQ(config->bindingCacheEntries, 0U) << "0 keeps no binding in memory";
    EXPECT_TRUE(config->outboxEcho);
    EXPECT_EQ(config->lockoutFailures, 3);
    EXPECT_EQ(config->dailyCapNetwork, 7);
    EXPECT_EQ(config->dailyCapTotal, 900);
    EXPECT_EQ(config->maxConnectionsPerClient, 12U);
    EXPECT_EQ(config->storeVersion, "2.0");
    EXPECT_EQ(config->auditDays, 0) << "0 keeps every event";
}

TEST(ServerConfigTest, RefusesBadValuesNamingTheKey) {
    // Numbers must be plain whole ones, so "1.5", "1e6" and "ten" fail. The lower end differs by
    // key: 0 is refused for threads, but audit_days takes it and refuses only -1. Upper ends are
    // checked with 100000001 and 36501.
    const std::pair<const char*, const char*> rows[] = {
        {"listen", "127.0.0.1"},
        {"listen", "127.0.0.1:70000"},
        {"listen", ":80"},
        {"admin_listen", "9080"},
        {"admin_listen", "127.0.0.1:-1"},
        {"sms_gateway", "pigeon"},
        {"outbox_echo", "yes"},
        {"code_ttl_s", "0"},
        {"lockout_failures", "ten"},
        {"signature_window_s", "-5"},
        {"daily_cap_phone", "1.5"},
        {"threads", "0"},
        {"lockout_base_s", "0"},
        {"default_country_code", "+86"},
        {"default_country_code", "8612"},
        {"io_threads", "-1"},
        {"max_connections", "0"},
        {"max_connections_per_client", "-1"},
        {"daily_cap_network", "0"},
        {"daily_cap_total", "many"},
        {"header_timeout_ms", "0"},
        {"header_max_bytes", "100"},
        {"header_max_lines", "0"},
        {"body_max_bytes", "1e6"},
        {"database_timeout_ms", "-1"},
        {"sqlite_cache_mb", "0"},
        {"binding_cache_entries", "-1"},
        {"binding_cache_entries", "100000001"},
        {"webhook_ca_file", "/nonexistent/sms-ca.pem"},
        {"trusted_proxies", "127.0.0.1 balancer.example"},
        {"audit_days", "-1"},
        {"audit_days", "36501"},
        {"rebind_hold_s", "-1"},
        {"events_url", "ftp://party.example/events"},
        {"events_ca_file", "/nonexistent/events-ca.pem"},
    };
    for (const auto& [key, value] : rows) {
        // Each pair is loaded alone, so nothing else can cause the refusal. This also shows that a
        // key is checked when its feature is off: webhook_ca_file is refused although the gateway
        // is still the outbox.
        const auto config = loadServerConfig(with({{key, value}}), "");
        ASSERT_FALSE(config) << key << " = " << value;
        EXPECT_EQ(config.code(), Errc::BadSetting) << config.error();
        // The message names the setting to fix.
        EXPECT_NE(config.error().find(key), std::string::npos) << config.error();
    }
    // The webhook gateway has no default address, so choosing it without webhook_url fails.
    const auto webhook = loadServerConfig(with({{"sms_gateway", "webhook"}}), "");
    EXPECT_FALSE(webhook);
    // Here the address is given, but its scheme is not one the service sends by.
    const auto ftp =
        loadServerConfig(with({{"sms_gateway", "webhook"}, {"webhook_url", "ftp://sms/x"}}), "");
    ASSERT_FALSE(ftp);
    EXPECT_NE(ftp.error().find("webhook_url"), std::string::npos);
    // Events nobody can check are refused: events_url needs its key.
    const auto unsigned_ = loadServerConfig(with({{"events_url", "https://party.example/e"}}), "");
    ASSERT_FALSE(unsigned_);
    EXPECT_NE(unsigned_.error().find("events_secret_file"), std::string::npos);
    const auto events = loadServerConfig(with({{"events_url", "https://party.example/e"},
                                               {"events_secret_file", "/etc/zelserver/events"},
                                               {"rebind_hold_s", "86400"}}),
                                         "");
    ASSERT_TRUE(events) << events.error();
    EXPECT_EQ(events->eventsUrl, "https://party.example/e");
    // Only the path is kept: the test makes no such file, and loading succeeds all the same,
    // unlike with events_ca_file, which has to exist.
    EXPECT_EQ(events->eventsSecretFile, "/etc/zelserver/events");
    EXPECT_EQ(events->rebindHoldS, 86400);
    // Both values are fine alone; together the longest lock, 60 s, would be shorter than the
    // first, 600 s. The error names the upper bound as the key to mend.
    const auto shortMax =
        loadServerConfig(with({{"lockout_base_s", "600"}, {"lockout_max_s", "60"}}), "");
    ASSERT_FALSE(shortMax);
    EXPECT_EQ(shortMax.code(), Errc::BadSetting);
    EXPECT_NE(shortMax.error().find("lockout_max_s"), std::string::npos);
}

// The admin listener has its own port; a service on any free port has it on one too, so that
// services started side by side (tests, demos) never share one.
TEST(ServerConfigTest, AdminListenerOnItsOwnPort) {
    // One pair of addresses as set, and the admin host and port that must come of them.
    struct Row {
        const char* listen;
        const char* admin;  // nullptr: not set
        const char* host;
        int port;
    };
    const Row rows[] = {
        {"127.0.0.1:8080", nullptr, "127.0.0.1", 9080},
        {"0.0.0.0:8080", nullptr, "127.0.0.1", 9080},
        {"127.0.0.1:0", nullptr, "127.0.0.1", 0},
        {"127.0.0.1:0", "10.0.0.2:9100", "10.0.0.2", 9100},
        {"127.0.0.1:8080", "[::1]:9081", "::1", 9081},
    };
    for (const Row& row : rows) {
        std::map<std::string, std::string> keys{{"listen", row.listen}};
        // The key is left out of the map altogether, since only a missing admin_listen brings in
        // the derived address.
        if (row.admin != nullptr) {
            keys["admin_listen"] = row.admin;
        }
        const auto config = loadServerConfig(with(keys), "");
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->adminHost, row.host) << row.listen;
        EXPECT_EQ(config->adminPort, row.port) << row.listen;
    }
}

// The floor matters for 0, which a system may report when it cannot tell its CPUs: it still gives
// one thread. From 1 up the number is taken as it is, with no rounding at 3 or 15 and no cap by
// 64.
TEST(ServerConfigTest, DefaultIoThreadsAreOnePerCpuAndAtLeastOne) {
    const std::pair<std::size_t, std::size_t> rows[] = {
        {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {15, 15}, {64, 64},
    };
    for (const auto& [cpus, threads] : rows) {
        EXPECT_EQ(defaultIoThreads(cpus), threads) << cpus << " CPUs";
    }
    // 0 in the settings stands for that default; the engine applies it for the CPUs it may use.
    const auto config = loadServerConfig(with({}), "");
    ASSERT_TRUE(config) << config.error();
    // The config carries the 0 on instead of this machine's CPU count, so the check holds wherever
    // the test runs.
    EXPECT_EQ(config.value().ioThreads, 0U);
}

}  // namespace
}  // namespace zel::server
