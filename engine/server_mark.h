#pragma once
// The mark that a program has a record file on a PostgreSQL server open: a table lock on
// the file's table open_lock (in its schema kx_f<id>, holding no rows), shared (ROW
// SHARE) for a Normal or ReadOnly open, exclusive (EXCLUSIVE) for an Exclusive one,
// taken at once or not at all (NOWAIT): shared marks stand beside each other, an
// exclusive one beside none.
//
// Why a table lock and not an advisory lock: an advisory lock belongs to no object, so
// every role that may connect to the database can take any key, and read the keys
// others hold in pg_locks: another store's role could keep this store's runs out with
// one SELECT. LOCK TABLE asks for the role's rights on the table, in a schema that no
// role the file's owner has not let in may even name. And of the table's lock modes,
// ROW SHARE and EXCLUSIVE conflict as the marks must while neither conflicts with ACCESS
// SHARE, the lock any role may take on any table by its number (pg_relation_size) and
// pg_dump takes on every table: nobody without rights on the file can keep even an
// exclusive open out.
//
// A table lock lasts as long as its transaction, so the marks are held on a connection
// of their own, in a transaction that does nothing else and stays open as long as they
// do. It takes no transaction id and keeps no snapshot (READ COMMITTED), so it holds
// back no VACUUM; the server's time limits for an idle transaction are turned off for
// it. Like any session's locks, the marks go with their connection, however the program
// ends.
//
// The rights a role needs: PostgreSQL 15 lets LOCK TABLE take these modes with UPDATE,
// DELETE or TRUNCATE on the table (the file's owner has them); a role that may only
// read the file may be granted UPDATE on open_lock alone, which changes nothing in it.

#include <cstdint>
#include <string>

#include "engine/server_file.h"

namespace kx::server {

enum class MarkMode { Shared, Exclusive };

// "kx_f<id>.open_lock".
std::string markTable(std::int64_t id);
// The statement that makes the mark table in a file's schema.
std::string markTableSql(const std::string& schema, bool ifNotExists);
// The statement that takes file `id`'s mark in the open transaction, at once or not at
// all.
std::string markSql(std::int64_t id, MarkMode mode);
// The status for a mark statement that failed with `s` on `c`, `why` said over: 85 a
// mark of another session stands in the way; 46 the role may not mark the file (or, for
// an exclusive mark, the server is a standby); 12 the file is gone (dropped since its id
// was read); otherwise `s`.
[[nodiscard]] Status markFailure(const Connection& c, Status s, const std::string& name,
                                 std::string& why);

// Outside a transaction on `c`: makes the mark table of file `id` when the file, made
// before marks were, has none. 0; 46 the role may not make it (the file's owner makes it
// at its first open); 12 no such file; 2.
[[nodiscard]] Status ensureMarkTable(Connection& c, std::int64_t id, std::string& why);

// The marks one program holds on a server, on their own connection.
class FileMarks {
public:
    FileMarks() = default;
    ~FileMarks() { release(); }  // every mark goes
    FileMarks(const FileMarks&) = delete;
    FileMarks& operator=(const FileMarks&) = delete;

    // Connects to `url` (given up first: any marks held go) and begins the transaction
    // that holds the marks. 0, or as Connection::open.
    [[nodiscard]] Status connect(const std::string& url, std::string& why);
    // Takes the mark of file `id` (`name` for messages), beside those held already. 0;
    // 85; 46; 12 (markFailure); 2. A mark not taken leaves the others as they were.
    [[nodiscard]] Status take(std::int64_t id, const std::string& name, MarkMode mode,
                              std::string& why);
    bool isOpen() const { return c_.isOpen(); }
    // Whether the transaction that holds the marks is still open (commit() ends it).
    bool holding() const { return holding_; }
    // Whether the marks' session has ended (the server restarted, or was told to end
    // it), looked at without waiting: the marks are gone then.
    bool lost(std::string& why);
    // The connection, for statements that must run in the marks' own transaction (a file
    // marked here dropped in it). commit() ends it, with every mark.
    Connection& connection() { return c_; }
    [[nodiscard]] Status commit(const char* what, std::string& why);
    // Gives every mark up, and the connection, once the server has said so: another
    // program finds the file free when this returns.
    void release();
    // The same without a word to the server, known to be gone (its session takes the
    // marks with it).
    void abandon() {
        c_.close();
        holding_ = false;
    }

private:
    Connection c_;
    bool holding_ = false;
};

}  // namespace kx::server
