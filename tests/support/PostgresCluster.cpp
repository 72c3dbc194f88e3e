/*
 * Builds a throwaway database cluster by running the PostgreSQL command-line tools through the
 * shell. The constructor goes through finding the tools, handing over the folder when root, initdb
 * and pg_ctl start, and leaves at the first step that fails; only the last step marks the cluster
 * as running. Later commands reuse the prefix, socket folder and port settled there.
 */
#include "tests/support/PostgresCluster.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zel::test {

namespace {

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so it closes the string, adds \'
        // and reopens it: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

PostgresCluster::PostgresCluster() {
    const char* bindir = std::getenv("ZEL_PG_BINDIR");
    bin_ = bindir != nullptr ? bindir : "/usr/lib/postgresql/15/bin";
    installed_ = std::filesystem::exists(bin_ + "/initdb");
    if (!installed_) {
        return;
    }
    socketDir_ = dir_.path().string();
    if (geteuid() == 0) {
        const passwd* pg = getpwnam("postgres");
        // The folder was made by root, so the user postgres must own it before initdb can create
        // the data folder inside.
        if (pg == nullptr || chown(socketDir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
            error_ = "running as root needs the user postgres for initdb";
            return;
        }
        prefix_ = "runuser -u postgres -- ";
    }
    // Only the socket file is named by the port; one per process is enough.
    port_ = 20000 + static_cast<int>(getpid() % 30000);
    const std::string data = socketDir_ + "/data";
    if (run(prefix_ + bin_ + "/initdb -D " + shellQuoted(data) +
            " -A trust -U postgres -E UTF8 >/dev/null 2>&1") != 0) {
        error_ = "initdb failed";
        return;
    }
    // Without fsync a crash may lose data, which costs nothing in a cluster that is thrown away.
    const std::string options = "-k " + socketDir_ + " -p " + std::to_string(port_) +
                                " -c listen_addresses='' -c fsync=off";
    // With -w, pg_ctl returns once the server accepts connections or the 60 seconds of -t have
    // passed.
    if (run(prefix_ + bin_ + "/pg_ctl -D " + shellQuoted(data) + " -l " +
            shellQuoted(socketDir_ + "/log") + " -w -t 60 -o " + shellQuoted(options) +
            " start >/dev/null 2>&1") != 0) {
        error_ = "the server did not start (see its log in the cluster folder)";
        return;
    }
    running_ = true;
}

PostgresCluster::~PostgresCluster() {
    if (running_) {
        // An immediate stop skips the shutdown checkpoint. It runs before the member dir_ is
        // destroyed, so the server is gone by then.
        run(prefix_ + bin_ + "/pg_ctl -D " + shellQuoted(socketDir_ + "/data") +
            " -m immediate -w stop >/dev/null 2>&1");
    }
}

int PostgresCluster::run(const std::string& command) const {
    return std::system(command.c_str());
}

std::string PostgresCluster::createDatabase(const std::string& name) {
    run(prefix_ + bin_ + "/createdb -h " + shellQuoted(socketDir_) + " -p " +
        std::to_string(port_) + " -U postgres " + shellQuoted(name) + " >/dev/null 2>&1");
    // The authority part names no host; libpq takes it from the query, where a value starting with
    // a slash means a socket folder.
    return "postgresql://postgres@/" + name + "?host=" + socketDir_ +
           "&port=" + std::to_string(port_);
}

bool PostgresCluster::sql(const std::string& database, const std::string& statement) {
    return run(prefix_ + bin_ + "/psql -h " + shellQuoted(socketDir_) + " -p " +
               std::to_string(port_) + " -U postgres -d " + shellQuoted(database) +
               " -qAt -v ON_ERROR_STOP=1 -c " + shellQuoted(statement) + " >/dev/null 2>&1") == 0;
}

}  // namespace zel::test
