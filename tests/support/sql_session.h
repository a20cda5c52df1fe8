#pragma once
// Another program on a test's server: plain SQL on a connection of its own, as some role.

#include <libpq-fe.h>

#include <string>

namespace kx::test {

class SqlSession {
public:
    explicit SqlSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}
    ~SqlSession() { PQfinish(conn_); }
    SqlSession(const SqlSession&) = delete;
    SqlSession& operator=(const SqlSession&) = delete;

    bool connected() const { return PQstatus(conn_) == CONNECTION_OK; }
    // Why the connection was refused (libpq's words).
    std::string refusal() const { return PQerrorMessage(conn_); }
    // The first value of the result, "" for none, or "error: " and the reason.
    std::string run(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const ExecStatusType st = PQresultStatus(r);
        std::string out = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                          : st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK
                              ? ""
                              : "error: " + std::string(PQresultErrorMessage(r));
        PQclear(r);
        return out;
    }

private:
    PGconn* conn_;
};

}  // namespace kx::test
