#include "engine/server_mark.h"

#include <libpq-fe.h>

#include <cstring>

namespace kx::server {

std::string markTable(std::int64_t id) { return fileSchema(id) + ".open_lock"; }

std::string markTableSql(const std::string& schema, bool ifNotExists) {
    return std::string("CREATE TABLE ") + (ifNotExists ? "IF NOT EXISTS " : "") + schema +
           ".open_lock ()";
}

std::string markSql(std::int64_t id, MarkMode mode) {
    return "LOCK TABLE " + markTable(id) +
           (mode == MarkMode::Exclusive ? " IN EXCLUSIVE MODE NOWAIT"
                                        : " IN ROW SHARE MODE NOWAIT");
}

Status markFailure(const Connection& c, Status s, const std::string& name, std::string& why) {
    if (c.lost()) return s;
    const std::string& state = c.failedState();
    if (state == "55P03") {
        why = "\"" + name + "\" is open elsewhere";
        return status::FileInUse;
    }
    if (state == "42501") {
        why = "the server does not let us hold \"" + name + "\" open: " + why;
        return status::AccessDenied;
    }
    if (state == "25006") {
        why = "the server is a standby, where nothing is written: \"" + name +
              "\" cannot be held alone there";
        return status::AccessDenied;
    }
    if (state == "42P01" || state == "3F000") {
        why = "\"" + name + "\" is not on the server at " + c.shownUrl();
        return status::FileNotFound;
    }
    return s;
}

Status ensureMarkTable(Connection& c, std::int64_t id, std::string& why) {
    ServerResult r;
    Status s = c.run("SELECT to_regclass($1) IS NOT NULL", ServerParams().text(markTable(id)), r,
                     "open", why);
    if (s != status::Success || r.boolean(0, 0)) return markFailure(c, s, fileSchema(id), why);
    s = c.exec(markTableSql(fileSchema(id), true), "open", why);
    // Another program made it at the same moment.
    if (s != status::Success && (c.failedState() == "23505" || c.failedState() == "42P07")) {
        return status::Success;
    }
    return s == status::Success ? s : markFailure(c, s, fileSchema(id), why);
}

Status FileMarks::connect(const std::string& url, std::string& why) {
    release();
    if (Status s = c_.open(url, why); s != status::Success) return s;
    // A server set to end sessions idle in a transaction would take the marks with them.
    const Status s = c_.exec(
        "BEGIN; SELECT set_config(name, '0', true) FROM pg_settings"
        " WHERE name IN ('idle_in_transaction_session_timeout', 'transaction_timeout')",
        "open", why);
    if (s != status::Success) c_.close();
    holding_ = s == status::Success;
    return s;
}

Status FileMarks::take(std::int64_t id, const std::string& name, MarkMode mode, std::string& why) {
    // In a savepoint: a mark refused must not end the transaction that holds the others.
    const Status s = c_.exec(
        "SAVEPOINT kx_mark; " + markSql(id, mode) + "; RELEASE SAVEPOINT kx_mark", "open", why);
    if (s == status::Success) return s;
    const Status told = markFailure(c_, s, name, why);
    if (!c_.lost()) {
        std::string ignored;
        (void)c_.exec("ROLLBACK TO SAVEPOINT kx_mark; RELEASE SAVEPOINT kx_mark", "open", ignored);
    }
    return told;
}

bool FileMarks::lost(std::string& why) {
    return c_.isOpen() && (c_.lost() || c_.closedByServer(why));
}

Status FileMarks::commit(const char* what, std::string& why) {
    ServerResult r;
    holding_ = false;
    Status s = c_.run("COMMIT", ServerParams(), r, what, why);
    // A transaction the server had aborted ends with ROLLBACK instead.
    if (s == status::Success && std::strcmp(PQcmdStatus(r.get()), "COMMIT") != 0) {
        why = std::string(what) + ": the server rolled the transaction back";
        s = status::IoError;
    }
    return s;
}

void FileMarks::release() {
    // Ended before the connection goes, so that the marks are gone once this returns: a
    // session that is only told to end lets its locks go a moment later.
    if (holding_ && c_.isOpen() && !c_.lost()) {
        std::string ignored;
        (void)c_.exec("ROLLBACK", "close", ignored);
    }
    abandon();
}

}  // namespace kx::server
