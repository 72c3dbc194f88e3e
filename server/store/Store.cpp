#include "server/store/Store.h"

namespace zel::server {

ServerEvent unboundEvent(ServerEvent base, const Binding& removed) {
    base.phone = removed.phone;
    base.device = removed.device;
    base.platform = removed.platform;
    base.model = removed.model;
    base.version = removed.version;
    return base;
}

ServerEvent accountEvent(ServerEvent base, const std::string& user, const std::string& phone,
                         const std::string& key) {
    base.user = user;
    base.phone = phone;
    base.key = key;
    return base;
}

Result<std::unique_ptr<Store>> openStore(const std::string& databaseUrl, std::size_t poolSize,
                                         bool mustExist, std::int64_t timeoutMs) {
    if (databaseUrl.rfind("postgresql://", 0) == 0 || databaseUrl.rfind("postgres://", 0) == 0) {
        return openPostgresStore(databaseUrl, poolSize, mustExist, timeoutMs);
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
        return openSqliteStore(path, poolSize, mustExist);
    }
    return Result<std::unique_ptr<Store>>::failure(
        Errc::BadSetting, "database_url: expected sqlite:PATH or postgresql://...");
}

}  // namespace zel::server
