#pragma once
// A session of its own on a PostgreSQL database, beside the service under test: it holds what
// another process's transaction left open would hold (a row lock) until told or until its end.
#include <string>

struct pg_conn;

namespace zel::test {

class PgSession {
public:
    explicit PgSession(const std::string& url);
    ~PgSession();
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    bool connected() const;
    const std::string& error() const { return error_; }

    // Runs one statement; false, with the reason in error(), when it fails.
    bool exec(const std::string& statement);
    // The rows the last statement gave.
    int rows() const { return rows_; }

private:
    pg_conn* conn_;
    std::string error_;
    int rows_ = 0;
};

}  // namespace zel::test
