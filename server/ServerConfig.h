#pragma once
// The reference service's own settings, read from the same settings file as the client's (its
// keys live in Settings::raw). The shared values (cipher key and IV, signing prefix, token
// epoch, store id) come from the Settings fields themselves.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/Result.h"
#include "platform/Settings.h"
#include "server/TrustedProxies.h"
#include "server/VerificationCode.h"

namespace zel::server {

enum class GatewayKind { Outbox, Webhook };

struct ServerConfig {
    std::string listenHost = "127.0.0.1";
    int listenPort = 8080;  // 0: any free port
    // The admin listener: /metrics and /healthz, answered nowhere else. 9080 by default, any
    // free port when listenPort is 0.
    std::string adminHost = "127.0.0.1";
    int adminPort = 9080;
    std::filesystem::path dataDir;
    std::string databaseUrl;  // "sqlite:PATH" or "postgresql://..."
    std::size_t databasePool = 32;
    std::size_t threads = 32;  // database workers: the requests that read or write the store
    // The HTTP engine: its I/O threads (0: defaultIoThreads of the CPUs the process may run on)
    // and the bounds on what a client may hold. Each bound refuses with the JSON error (431, 413,
    // 414, 503) or closes the connection.
    std::size_t ioThreads = 0;
    std::size_t maxConnections = 16384;  // past this a new connection gets 503 and is closed
    // Open connections of one client address at most (a trusted proxy's are not counted: it
    // bounds its clients' own); past it 503. 0: a quarter of maxConnections (as the open-files
    // limit leaves it).
    std::size_t maxConnectionsPerClient = 0;
    std::size_t requestQueue = 4096;       // database requests waiting for a worker; then 503
    std::int64_t headerTimeoutMs = 10000;  // from a request's first byte to its header's end
    std::int64_t idleTimeoutMs = 60000;    // a keep-alive connection without a request
    std::int64_t shutdownGraceMs = 10000;  // on SIGTERM, for the requests in flight
    // A PostgreSQL statement running longer is ended and its request answered 503 (0: no bound).
    std::int64_t databaseTimeoutMs = 5000;
    std::int64_t sqliteCacheMb = 128;  // the SQLite writer's page cache (StoreTuning)
    // PostgreSQL: bindings the serving process keeps in memory, about 125 bytes each with a
    // sealed secret (StoreTuning; 0: none, every verification reads its binding).
    std::size_t bindingCacheEntries = 1000000;
    std::size_t headerMaxBytes = 64 * 1024;
    std::size_t headerMaxLines = 100;
    std::size_t bodyMaxBytes = 64 * 1024;
    std::size_t targetMaxBytes = 8 * 1024;
    GatewayKind gateway = GatewayKind::Outbox;
    std::filesystem::path outboxPath;
    bool outboxEcho = false;
    std::string webhookUrl;
    std::string webhookCaFile;  // PEM authorities an https webhook must chain to; empty: system's
    std::filesystem::path webhookSecretFile;  // the key the webhook's messages are signed with
    // The relying parties' events (bound, rebound, locked, unbound): where they are POSTed
    // (empty: nowhere, nothing queued), the key they are signed with, and the PEM authorities
    // an https receiver must chain to (empty: the system's).
    std::string eventsUrl;
    std::filesystem::path eventsSecretFile;
    std::string eventsCaFile;
    std::int64_t codeTtlS = 300;
    std::int64_t resendIntervalS = 60;
    std::int64_t dailyCapPhone = 10;
    std::int64_t dailyCapClient = 50;
    std::int64_t dailyCapNetwork = 200;  // every address of one /24 (IPv4) or /64 (IPv6)
    std::int64_t dailyCapTotal = 10000;  // the whole service's codes a day
    std::int64_t signatureWindowS = 300;
    std::int64_t lockoutFailures = 10;
    std::int64_t lockoutBaseS = 60;   // the first lockout; each further one twice as long
    std::int64_t lockoutMaxS = 3600;  // the longest lockout
    // After a code request for a bound phone, how long its new binding waits (0: not at all).
    std::int64_t rebindHoldS = 0;
    std::string defaultCountryCode = "86";  // dropped from phone keys; empty: none
    CodeFormat codeFormat;                  // of the verification codes sent
    std::filesystem::path secretKeyFile;    // the key that seals the binding secrets
    std::filesystem::path verifyKeysFile;   // the login servers' keys; empty: /v2/Verify closed
    std::string storeVersion;
    std::filesystem::path helpPage;
    // The TLS terminators and balancers in front whose X-Forwarded-For and X-Forwarded-Proto
    // are believed; none by default.
    TrustedProxies trustedProxies;
    // Days the audit trail keeps an event (0: every event, for ever).
    std::int64_t auditDays = 90;
};

// The I/O threads the engine runs when io_threads is 0, for a process allowed on `cpus` CPUs:
// one per CPU (at least one), as a web server's `auto` does. The process's affinity mask is the
// operator's way to keep cores for the database or a proxy on the same machine; measured with
// the clients on CPUs of their own, fewer threads than CPUs left the server's cores idle
// (docs/performance.md has the measurements).
std::size_t defaultIoThreads(std::size_t cpus);

// Reads the service's keys over their defaults. `environmentHome` is $ZELTOKEN_HOME (empty when
// unset); a bad value names its key.
Result<ServerConfig> loadServerConfig(const Settings& settings, const std::string& environmentHome);

}  // namespace zel::server
