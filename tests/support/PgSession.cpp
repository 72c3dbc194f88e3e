#include "tests/support/PgSession.h"

#include <libpq-fe.h>

namespace zel::test {

PgSession::PgSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (!connected()) {
        error_ = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
    }
}

PgSession::~PgSession() {
    PQfinish(conn_);
}

bool PgSession::connected() const {
    return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
}

bool PgSession::exec(const std::string& statement) {
    PGresult* result = PQexec(conn_, statement.c_str());
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    rows_ = ok ? PQntuples(result) : 0;
    if (!ok) {
        error_ = result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_);
    }
    PQclear(result);
    return ok;
}

}  // namespace zel::test
