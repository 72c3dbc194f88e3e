#pragma once
// The service's data folder: the SQLite database and its WAL and shared-memory files, the
// outbox, the secret key. Nobody but the service reads what it made there, whatever the umask it
// was started with, and nobody else may write the folder; and it remembers that a database was
// made, so a lost database is an error rather than a silent fresh start.
#include <filesystem>
#include <vector>

#include "platform/Result.h"

namespace zel::server {

// Creates `dir` (mode 0700) when missing. A folder that is there keeps its mode, but one that
// others may write (its group or everyone, or a user other than the service's and root, who
// owns it) is refused: they could replace the database or the files beside it.
Status checkDataFolder(const std::filesystem::path& dir);

// The files the service makes: the SQLite database `databaseFile` (empty on PostgreSQL) and its
// companions, the outbox, the marker in `dataDir`, and the secret key when it lies in one of the
// service's folders. Only these are ever tightened.
std::vector<std::filesystem::path> ownFiles(const std::filesystem::path& dataDir,
                                            const std::filesystem::path& databaseFile,
                                            const std::filesystem::path& outbox,
                                            const std::filesystem::path& secretKey);

// Sets each of `files` that is a regular file readable or writable by others to 0600, each with a
// log line; files that are not there, links and anything not regular are left alone.
Status tightenOwnFiles(const std::vector<std::filesystem::path>& files);

// Whether the service made a database for this folder before.
bool databaseWasMade(const std::filesystem::path& dir);

// Notes in the folder that the database now exists (the file "database-made").
Status rememberDatabaseMade(const std::filesystem::path& dir);

}  // namespace zel::server
