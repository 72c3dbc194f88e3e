#include "server/store/Store.h"

namespace zel::server {

Result<std::unique_ptr<Store>> openStore(const std::string& databaseUrl, std::size_t poolSize,
                                         bool mustExist, std::int64_t timeoutMs,
                                         const StoreTuning& tuning) {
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
        return openSqliteStore(path, poolSize, mustExist, tuning);
    }
    return Result<std::unique_ptr<Store>>::failure(
        Errc::BadSetting, "database_url: expected sqlite:PATH or postgresql://...");
}

}  // namespace zel::server
