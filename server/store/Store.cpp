/*
 * Picks the storage backend from the prefix of the database URL and hands the opening over to it;
 * a URL of another form fails with BadSetting. Beside that stand helpers that reduce a client
 * address to its network's text and fill in events from a removed binding or an account. None of
 * them keeps state between calls.
 */
#include "server/store/Store.h"

#include <arpa/inet.h>

#include <cstring>

namespace zel::server {

std::string sendNetwork(std::string_view client) {
    char text[INET6_ADDRSTRLEN] = {};
    // At most 45 characters pass, so the zeroed buffer keeps a terminating NUL after the copy,
    // which inet_pton needs.
    if (client.empty() || client.size() >= sizeof text) {
        return {};
    }
    std::memcpy(text, client.data(), client.size());
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET, text, bytes) == 1) {
        bytes[3] = 0;
        ::inet_ntop(AF_INET, bytes, text, sizeof text);
        return std::string(text) + "/24";
    }
    if (::inet_pton(AF_INET6, text, bytes) != 1) {
        return {};
    }
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
        // One IPv4 client, whichever socket family it came in on.
        bytes[15] = 0;
        ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
        return std::string(text) + "/24";
    }
    // Keeps the first 64 bits: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
    std::memset(bytes + 8, 0, 8);
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return std::string(text) + "/64";
}

// `base` is a copy, so one template can serve several bindings; its other fields pass through
// unchanged.
ServerEvent unboundEvent(ServerEvent base, const Binding& removed) {
    base.kind = EventKind::Unbound;
    base.phone = removed.phone;
    base.device = removed.device;
    base.platform = removed.platform;
    base.model = removed.model;
    base.version = removed.version;
    return base;
}

ServerEvent accountEvent(ServerEvent base, EventKind kind, const std::string& user,
                         const std::string& phone, const std::string& key) {
    base.kind = kind;
    base.user = user;
    base.phone = phone;
    base.key = key;
    return base;
}

Result<std::unique_ptr<Store>> openStore(const std::string& databaseUrl, std::size_t poolSize,
                                         bool mustExist, std::int64_t timeoutMs,
                                         const StoreTuning& tuning) {
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    if (databaseUrl.rfind("postgresql://", 0) == 0 || databaseUrl.rfind("postgres://", 0) == 0) {
        return openPostgresStore(databaseUrl, poolSize, mustExist, timeoutMs, tuning);
    }
    if (databaseUrl.rfind("sqlite:", 0) == 0) {
        std::string path = databaseUrl.substr(7);
        if (path.rfind("//", 0) == 0) {
            path = path.substr(2);  // sqlite:///abs/path
        }
        if (path.empty()) {
            return Result<std::unique_ptr<Store>>::failure(Errc::BadSetting,
                                                           "database_url: sqlite: names no file");
        }
        // `timeoutMs` is not passed on: it bounds PostgreSQL statements only.
        return openSqliteStore(path, poolSize, mustExist, tuning);
    }
    return Result<std::unique_ptr<Store>>::failure(
        Errc::BadSetting, "database_url: expected sqlite:PATH or postgresql://...");
}

}  // namespace zel::server
