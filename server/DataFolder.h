#pragma once
// The service's data folder: the SQLite database and its WAL and shared-memory files, the
// outbox, the secret key. Nobody but the service reads it, whatever the umask it was started
// with; and it remembers that a database was made, so a lost database is an error rather than
// a silent fresh start.
#include <filesystem>

#include "platform/Result.h"

namespace zel::server {

// Creates `dir` (mode 0700) when missing; a wider folder mode becomes 0700 and a file readable
// or writable by others 0600, each with a log line. Subfolders are left as they are.
Status secureDataFolder(const std::filesystem::path& dir);

// Whether the service made a database for this folder before.
bool databaseWasMade(const std::filesystem::path& dir);

// Notes in the folder that the database now exists (the file "database-made").
Status rememberDatabaseMade(const std::filesystem::path& dir);

}  // namespace zel::server
