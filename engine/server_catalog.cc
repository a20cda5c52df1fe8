// The server's catalog of record files: making, finding and dropping one.

#include <libpq-fe.h>

#include "engine/key_codec.h"
#include "engine/record_schema.h"
#include "engine/server_file.h"
#include "engine/server_location.h"
#include "engine/server_mark.h"

namespace kx {
namespace {

// Each statement leaves an existing table or schema alone, so Create and WriteText send the whole
// text every time, after taking kCatalogLock in the same transaction. The id drawn here gives a
// file both its schema name and the key of its lock.
constexpr char kCatalogSql[] =
    "CREATE SCHEMA IF NOT EXISTS kx_catalog;"
    "CREATE TABLE IF NOT EXISTS kx_catalog.files (id bigserial PRIMARY KEY,"
    " name text UNIQUE NOT NULL, record_length int, page_size int,"
    " created timestamptz DEFAULT now());"
    "CREATE TABLE IF NOT EXISTS kx_catalog.texts (name text PRIMARY KEY,"
    " content bytea NOT NULL, updated timestamptz DEFAULT now())";

// In a transaction the caller has begun on `c`: makes the catalog when it is not there
// (or lacks its texts), then waits for the turn at it that the catalog's writers take
// (its table locked in a mode only they conflict with), to the end of the transaction.
// A table lock, not an advisory one, so that no role without rights on the catalog can
// hold the turn and keep files from being made.
Status lockCatalog(server::Connection& c, const char* what, std::string& why) {
    ServerResult r;
    Status s = c.run(
        "SELECT to_regclass('kx_catalog.files') IS NOT NULL"
        " AND to_regclass('kx_catalog.texts') IS NOT NULL",
        ServerParams(), r, what, why);
    if (s == status::Success && !r.boolean(0, 0)) {
        // CREATE ... IF NOT EXISTS is not safe against another maker at the same moment:
        // the one that comes second fails once the first commits, and finds it made.
        s = c.exec(
            std::string("SAVEPOINT kx_catalog;") + kCatalogSql + "; RELEASE SAVEPOINT kx_catalog",
            what, why);
        const std::string state = c.failedState();
        if (s != status::Success && !c.lost() &&
            (state == "23505" || state == "42P06" || state == "42P07")) {
            s = c.exec("ROLLBACK TO SAVEPOINT kx_catalog; RELEASE SAVEPOINT kx_catalog", what, why);
        }
    }
    if (s == status::Success) {
        s = c.exec("LOCK TABLE kx_catalog.files IN SHARE ROW EXCLUSIVE MODE", what, why);
    }
    return s;
}

Status badLocation(const std::string& location, std::string& why) {
    why = "\"" + shownLocation(location.substr(0, location.find('#'))) +
          "\" names no record file on a server (postgresql://...#NAME, the name 1 to " +
          std::to_string(kMaxServerNameLength) + " bytes)";
    return status::InvalidFileName;
}

// The tables of a new file, in its own schema (record_schema.h has SQLite's).
std::string fileTablesSql(const std::string& schema, const FileSpec& spec) {
    std::string sql = "CREATE SCHEMA " + schema + ";";
    sql += "CREATE TABLE " + schema +
           ".keys (number int PRIMARY KEY, duplicates bool NOT NULL, modifiable bool NOT NULL,"
           " collating bytea);";
    sql += "CREATE TABLE " + schema +
           ".segments (number int NOT NULL, segment int NOT NULL, position int NOT NULL,"
           " length int NOT NULL, type int NOT NULL, descending bool NOT NULL,"
           " case_insensitive bool NOT NULL, PRIMARY KEY (number, segment));";
    sql += "CREATE TABLE " + schema +
           ".records (pos bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
           " ver bigint NOT NULL, data bytea NOT NULL";
    for (const KeyDef& key : spec.keys) sql += ", " + keyColumn(key.number) + " bytea NOT NULL";
    sql += ");";
    // Duplicates are ordered by pos; a unique key needs no pos to order it, and its
    // index must hold the value alone to refuse a second one.
    for (const KeyDef& key : spec.keys) {
        const std::string column = keyColumn(key.number);
        sql += std::string("CREATE ") + (key.duplicates ? "" : "UNIQUE ") + "INDEX records_" +
               column + " ON " + schema + ".records (" + column + (key.duplicates ? ", pos" : "") +
               ");";
    }
    // The journal's caller texts are kept as bytes: they come in the system's code page,
    // which need not be the database's encoding.
    sql += "CREATE TABLE " + schema +
           ".runs (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, kind text NOT NULL,"
           " undoes bigint, started text NOT NULL, ended text, outcome text,"
           " details bytea NOT NULL);";
    sql += server::editsTableSql(schema, false) + ";";
    // The older form of the journal's changes, read for runs journalled in it.
    sql += "CREATE TABLE " + schema +
           ".changes (run bigint NOT NULL, seq bigint NOT NULL, pos bigint NOT NULL,"
           " ref bigint NOT NULL, before bytea NOT NULL, after bytea NOT NULL,"
           " PRIMARY KEY (run, seq));";
    sql += "CREATE TABLE " + schema +
           ".run_notes (run bigint NOT NULL, seq bigint NOT NULL, line bigint NOT NULL,"
           " kind text NOT NULL, text bytea NOT NULL, PRIMARY KEY (run, seq));";
    sql += server::markTableSql(schema, false) + ";";
    return sql;
}

// Writes one row for each key and one for each of its segments into the tables fileTablesSql made.
// It stops at the first failure and leaves the rollback to Create, whose transaction it runs in.
Status fillDescription(server::Connection& c, const std::string& schema, const FileSpec& spec,
                       std::string& why) {
    for (const KeyDef& k : spec.keys) {
        ServerParams key;
        key.int4(k.number).boolean(k.duplicates).boolean(k.modifiable);
        if (k.collating) {
            key.bytes(ByteView(k.collating->data(), k.collating->size()));
        } else {
            // The fourth parameter must be bound even for a key without a collating table, because
            // the statement's text is the same for both cases.
            key.bytes({});  // replaced by NULL below
        }
        ServerResult r;
        const std::string sql =
            "INSERT INTO " + schema +
            ".keys VALUES ($1, $2, $3, CASE WHEN length($4) = 0 THEN NULL ELSE $4 END)";
        if (Status s = c.run(sql, key, r, "create", why); s != status::Success) return s;
        for (std::size_t i = 0; i < k.segments.size(); ++i) {
            const KeySegment& seg = k.segments[i];
            ServerParams p;
            // Segments are numbered from 1 in the order of the key's definition: the one at index
            // 0 is stored as 1. Key number and segment together are the row's primary key.
            p.int4(k.number)
                .int4(static_cast<std::int32_t>(i + 1))
                .int4(seg.position)
                .int4(seg.length)
                .int4(static_cast<std::int32_t>(seg.type))
                .boolean(seg.descending)
                .boolean(seg.caseInsensitive);
            if (Status s =
                    c.run("INSERT INTO " + schema + ".segments VALUES ($1, $2, $3, $4, $5, $6, $7)",
                          p, r, "create", why);
                s != status::Success) {
                return s;
            }
        }
    }
    return status::Success;
}

// The file's catalog row: 0 with `found` false when there is no such file (or no
// catalog yet).
Status findFile(server::Connection& c, const std::string& name, bool& found, std::int64_t& id,
                std::string& why) {
    // Success alone does not mean the file exists: callers must look at found as well, and id is
    // written only when found is true.
    found = false;
    ServerResult r;
    // to_regclass gives NULL for a missing table where a SELECT from it would fail, so a server
    // without a catalog is told apart from a real error.
    Status s =
        c.run("SELECT to_regclass('kx_catalog.files') IS NOT NULL", ServerParams(), r, "open", why);
    // The answer is read only when the query succeeded. A missing catalog leaves here with Success
    // and found still false.
    if (s != status::Success || !r.boolean(0, 0)) return s;
    s = c.run("SELECT id FROM kx_catalog.files WHERE name = $1", ServerParams().text(name), r,
              "open", why);
    // 22021 is PostgreSQL's state for a character that is not in the encoding's repertoire; it is
    // turned into a fault of the name, not of the connection.
    if (s == status::IoError && c.failedState() == "22021") {
        why = "the server's encoding cannot hold the name \"" + name + "\"";
        return status::InvalidFileName;
    }
    if (s == status::Success && r.rows() == 1) {
        found = true;
        id = r.integer(0, 0);
    }
    return s;
}

}  // namespace

std::string server::editsTableSql(const std::string& schema, bool ifNotExists) {
    // A commit's changes in one row: seq and last, its first and last; lo and hi, the
    // lowest and highest position its changes name (editsSpanSql).
    return std::string("CREATE TABLE ") + (ifNotExists ? "IF NOT EXISTS " : "") + schema +
           ".edits (run bigint NOT NULL, seq bigint NOT NULL, last bigint NOT NULL,"
           " again bool NOT NULL, changes bytea NOT NULL, lo bigint, hi bigint,"
           " PRIMARY KEY (run, seq)); CREATE INDEX " +
           (ifNotExists ? "IF NOT EXISTS " : "") + "edits_span ON " + schema + ".edits (lo, hi)";
}

std::string server::editsSpanSql(const std::string& schema) {
    // An item's history finds the few packs that can hold its record by their spans;
    // the packs written before keep none, and are read through.
    return "ALTER TABLE " + schema +
           ".edits ADD COLUMN IF NOT EXISTS lo bigint, ADD COLUMN IF NOT EXISTS hi bigint;"
           " CREATE INDEX IF NOT EXISTS edits_span ON " +
           schema + ".edits (lo, hi)";
}

Status server::createFileIn(Connection& c, const std::string& name, const FileSpec& spec,
                            std::int64_t& id, std::string& why) {
    // Creators take turns at the catalog, so that one name goes to one of them.
    Status s = lockCatalog(c, "create", why);
    bool exists = false;
    if (s == status::Success) s = findFile(c, name, exists, id, why);
    if (s == status::Success && exists) {
        s = status::FileExists;
        why = "\"" + name + "\" exists already on the server at " + c.shownUrl();
    }
    ServerResult r;
    if (s == status::Success) {
        s = c.run(
            "INSERT INTO kx_catalog.files (name, record_length, page_size)"
            " VALUES ($1, $2, $3) RETURNING id",
            ServerParams().text(name).int4(spec.recordLength).int4(spec.pageSize), r, "create",
            why);
        // A name the database's encoding cannot hold.
        if (s == status::IoError && c.failedState() == "22021") s = status::InvalidFileName;
    }
    if (s != status::Success) return s;
    id = r.integer(0, 0);
    const std::string schema = server::fileSchema(id);
    s = c.exec(fileTablesSql(schema, spec), "create", why);
    if (s == status::Success) s = fillDescription(c, schema, spec, why);
    return s;
}

Status server::dropFileIn(Connection& c, std::int64_t id, std::string& why) {
    ServerResult r;
    Status s = c.exec("DROP SCHEMA " + server::fileSchema(id) + " CASCADE", "remove", why);
    if (s == status::Success) {
        s = c.run("DELETE FROM kx_catalog.files WHERE id = $1", ServerParams().int8(id), r,
                  "remove", why);
    }
    return s;
}

Status server::renameFileIn(Connection& c, std::int64_t id, const std::string& name,
                            std::int64_t replaced, const std::string& aside, std::string& why) {
    // In turn with the creators, so that one that looks for the name sees it taken.
    Status s = lockCatalog(c, "rename", why);
    ServerResult r;
    if (s == status::Success && replaced != 0) {
        s = c.run("UPDATE kx_catalog.files SET name = $1 WHERE id = $2",
                  ServerParams().text(aside).int8(replaced), r, "rename", why);
    }
    if (s == status::Success) {
        s = c.run("UPDATE kx_catalog.files SET name = $1 WHERE id = $2",
                  ServerParams().text(name).int8(id), r, "rename", why);
        if (s == status::DuplicateKey) {
            s = status::FileExists;
            why = "\"" + name + "\" exists already on the server at " + c.shownUrl();
        }
    }
    return s;
}

Status ServerFile::Create(const std::string& location, const FileSpec& spec, std::string* why) {
    std::string reason, url, name;
    Status s = splitServerLocation(location, url, name) ? validateSpec(spec, reason)
                                                        : badLocation(location, reason);
    server::Connection c;
    if (s == status::Success) s = c.open(url, reason);
    if (s == status::Success) {
        std::int64_t id = 0;
        s = c.exec("BEGIN", "create", reason);
        if (s == status::Success) s = server::createFileIn(c, name, spec, id, reason);
        if (s == status::Success) s = c.exec("COMMIT", "create", reason);
        if (s != status::Success && !c.lost()) {
            std::string ignored;
            (void)c.exec("ROLLBACK", "create", ignored);
        }
    }
    if (why) *why = s == status::Success ? std::string() : reason;
    return s;
}

Status ServerFile::ReadText(const std::string& location, std::string& text, std::string& why) {
    text.clear();
    std::string url, name;
    if (!splitServerLocation(location, url, name)) return badLocation(location, why);
    server::Connection c;
    if (Status s = c.open(url, why); s != status::Success) return s;
    ServerResult r;
    Status s = c.run("SELECT content FROM kx_catalog.texts WHERE name = $1",
                     ServerParams().text(name), r, "read", why);
    // A server whose catalog has no texts yet holds none.
    if (s != status::Success && c.failedState() != "42P01" && c.failedState() != "3F000") return s;
    // The two states let through above are PostgreSQL's undefined table and invalid schema name.
    // They end as FileNotFound just as an absent row does, and why is overwritten so the caller
    // does not see the SQL error. The status is tested first, so rows are counted only after a
    // query that worked.
    if (s != status::Success || r.rows() == 0) {
        why = "\"" + name + "\" is not on the server at " + c.shownUrl();
        return status::FileNotFound;
    }
    const ByteView bytes = r.bytes(0, 0);
    // Copied by size, so zero bytes in the content are kept.
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return status::Success;
}

Status ServerFile::WriteText(const std::string& location, const std::string& text,
                             std::string& why) {
    std::string url, name;
    if (!splitServerLocation(location, url, name)) return badLocation(location, why);
    server::Connection c;
    if (Status s = c.open(url, why); s != status::Success) return s;
    Status s = c.exec("BEGIN", "write", why);
    if (s == status::Success) s = lockCatalog(c, "write", why);
    ServerResult r;
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (s == status::Success) {
        s = c.run(
            "INSERT INTO kx_catalog.texts (name, content) VALUES ($1, $2)"
            " ON CONFLICT (name) DO UPDATE SET content = excluded.content, updated = now()",
            ServerParams().text(name).bytes(bytes), r, "write", why);
    }
    if (s == status::Success) s = c.exec("COMMIT", "write", why);
    return s;
}

// Looks only among record files: a name held just in kx_catalog.texts counts as absent. On a
// server without a catalog the result is Success with exists false.
Status ServerFile::Exists(const std::string& location, bool& exists, std::string& why) {
    exists = false;
    std::string url, name;
    if (!splitServerLocation(location, url, name)) return badLocation(location, why);
    server::Connection c;
    if (Status s = c.open(url, why); s != status::Success) return s;
    std::int64_t id = 0;
    return findFile(c, name, exists, id, why);
}

Status ServerFile::Remove(const std::string& location, std::string& why) {
    std::string url, name;
    if (!splitServerLocation(location, url, name)) return badLocation(location, why);
    server::Connection c;
    if (Status s = c.open(url, why); s != status::Success) return s;
    bool exists = false;
    std::int64_t id = 0;
    if (Status s = findFile(c, name, exists, id, why); s != status::Success) return s;
    if (!exists) {
        why = "\"" + name + "\" is not on the server at " + c.shownUrl();
        return status::FileNotFound;
    }
    // Held exclusively in the transaction that drops it: refused while it is open, and
    // not waiting long for a session that reads its tables unmarked.
    Status s = server::ensureMarkTable(c, id, why);
    if (s == status::Success) s = c.exec("BEGIN; SET LOCAL lock_timeout = 10000", "remove", why);
    if (s == status::Success) {
        s = c.exec(server::markSql(id, server::MarkMode::Exclusive), "remove", why);
        if (s != status::Success) s = server::markFailure(c, s, name, why);
        if (s == status::FileInUse) why = "\"" + name + "\" is open somewhere";
    }
    if (s == status::Success) s = server::dropFileIn(c, id, why);
    if (s == status::Success) s = c.exec("COMMIT", "remove", why);
    if (s != status::Success && !c.lost()) {
        std::string ignored;
        (void)c.exec("ROLLBACK", "remove", ignored);
    }
    return s;
}

}  // namespace kx
