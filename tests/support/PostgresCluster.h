#pragma once
// A private PostgreSQL cluster for the tests of the shared backend: initdb in a temporary
// folder, the server on a socket in that folder only (no TCP), stopped and removed at the end.
// initdb refuses root, so as root the cluster belongs to the user postgres.
#include <string>

#include "tests/support/TempDir.h"

namespace zel::test {

class PostgresCluster {
public:
    // Starts the cluster; empty when the server binaries (ZEL_PG_BINDIR, else PostgreSQL 15's
    // folder) are not installed, or with the reason it did not start in error().
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    bool installed() const { return installed_; }
    bool running() const { return running_; }
    const std::string& error() const { return error_; }

    // Makes a database and gives its libpq URL.
    std::string createDatabase(const std::string& name);
    // Runs one SQL statement through psql in `database`; false when it fails.
    bool sql(const std::string& database, const std::string& statement);

private:
    int run(const std::string& command) const;

    TempDir dir_;
    std::string bin_;
    std::string prefix_;  // "runuser -u postgres -- " as root
    std::string socketDir_;
    int port_ = 0;
    bool installed_ = false;
    bool running_ = false;
    std::string error_;
};

}  // namespace zel::test
