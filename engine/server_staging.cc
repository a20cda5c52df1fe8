#include "engine/server_staging.h"

#include "engine/file_access.h"
#include "engine/key_codec.h"
#include "engine/server_file.h"
#include "engine/server_location.h"

namespace kx {
namespace {

constexpr char kTemporaryMark[] = ".kxcopy-";
constexpr std::size_t kRandomLength = kTemporarySuffixLength;
// How long putting in place waits for a reader not of ours to let go of the old tables.
constexpr char kPutLockWait[] = "10000";

// The sessions that hold file `id`'s lock, as the server shows them: "session 4711
// (kestrix, 10.0.0.7)"; a session on the server's own socket shows no address.
std::string lockHolders(server::Connection& c, std::int64_t id) {
    ServerResult r;
    std::string ignored;
    const Status s = c.run(
        "SELECT a.pid, a.application_name, host(a.client_addr) FROM pg_locks l"
        " JOIN pg_stat_activity a ON a.pid = l.pid"
        " WHERE l.locktype = 'advisory' AND l.granted AND l.pid <> pg_backend_pid()"
        " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())"
        " AND l.classid = ($1 >> 32)::oid AND l.objid = ($1 & 4294967295)::oid"
        " AND l.objsubid = 1 ORDER BY a.pid",
        ServerParams().int8(id), r, "open", ignored);
    std::string names;
    for (int i = 0; s == status::Success && i < r.rows(); ++i) {
        if (!names.empty()) names += ", ";
        names += "session " + std::to_string(r.integer(i, 0)) + " (" +
                 (r.text(i, 1).empty() ? "no name" : r.text(i, 1));
        if (!r.isNull(i, 2)) names += ", " + r.text(i, 2);
        names += ")";
    }
    return names;
}

bool hasCatalog(server::Connection& c, Status& s, std::string& why) {
    ServerResult r;
    s = c.run("SELECT to_regclass('kx_catalog.files') IS NOT NULL", ServerParams(), r, "open", why);
    return s == status::Success && r.boolean(0, 0);
}

// Runs `work` in a transaction of its own on `c`: committed when it gives 0, rolled
// back otherwise.
template <typename Work>
Status inTransaction(server::Connection& c, const char* what, std::string& why, Work work) {
    Status s = c.exec("BEGIN", what, why);
    if (s == status::Success) s = work();
    if (s == status::Success) s = c.exec("COMMIT", what, why);
    if (s != status::Success && !c.lost()) {
        std::string ignored;
        (void)c.exec("ROLLBACK", what, ignored);
    }
    return s;
}

}  // namespace

struct ServerStaging::Impl {
    server::Connection c;
    std::string url, name;
    std::string temporary, temporaryName;
    std::int64_t temporaryId = 0;
    std::int64_t replacedId = 0;

    // Drops the temporaries of `name` whose lock no session holds.
    Status sweep(std::vector<std::string>& swept, std::string& why) {
        Status s;
        if (!hasCatalog(c, s, why)) return s;
        ServerResult found;
        s = c.run("SELECT id, name FROM kx_catalog.files WHERE starts_with(name, $1) ORDER BY id",
                  ServerParams().text(name + kTemporaryMark), found, "sweep", why);
        for (int i = 0; s == status::Success && i < found.rows(); ++i) {
            const std::int64_t id = found.integer(i, 0);
            ServerResult r;
            s = c.run("SELECT pg_try_advisory_lock($1)", ServerParams().int8(id), r, "sweep", why);
            if (s != status::Success || !r.boolean(0, 0)) continue;
            s = inTransaction(c, "sweep", why, [&] { return server::dropFileIn(c, id, why); });
            std::string ignored;
            (void)c.run("SELECT pg_advisory_unlock($1)", ServerParams().int8(id), r, "sweep",
                        ignored);
            if (s == status::Success) swept.push_back(found.text(i, 1));
        }
        return s;
    }
};

ServerStaging::ServerStaging() : impl_(std::make_unique<Impl>()) {}

ServerStaging::~ServerStaging() {
    std::string ignored;
    (void)drop(ignored);
}

Status ServerStaging::drop(std::string& why) {
    Impl& m = *impl_;
    if (m.temporaryId == 0) return status::Success;
    if (!m.c.isOpen() || m.c.lost()) {
        why = "the server at " + m.c.shownUrl() + " cannot be reached";
        return status::IoError;
    }
    // Not waiting for ever on a session that still has the temporary open.
    Status s = m.c.exec("SET lock_timeout = " + std::string(kPutLockWait), "drop", why);
    if (s == status::Success) {
        s = inTransaction(m.c, "drop", why,
                          [&] { return server::dropFileIn(m.c, m.temporaryId, why); });
    }
    if (s == status::Success) m.temporaryId = 0;
    return s;
}

Status ServerStaging::connect(const std::string& location, std::string& why) {
    Impl& m = *impl_;
    if (!splitServerLocation(location, m.url, m.name)) {
        why = "\"" + shownLocation(location.substr(0, location.find('#'))) +
              "\" names no record file on a server";
        return status::InvalidFileName;
    }
    const std::size_t suffix = sizeof kTemporaryMark - 1 + kRandomLength;
    if (m.name.size() + suffix > kMaxServerNameLength) {
        why = "\"" + m.name + "\" is too long to be copied under a temporary name (at most " +
              std::to_string(kMaxServerNameLength - suffix) + " bytes)";
        return status::InvalidFileName;
    }
    return m.c.open(m.url, why);
}

Status ServerStaging::holdReplaced(std::string& why) {
    Impl& m = *impl_;
    Status s;
    ServerResult r;
    if (hasCatalog(m.c, s, why)) {
        s = m.c.run("SELECT id, pg_try_advisory_lock(id) FROM kx_catalog.files WHERE name = $1",
                    ServerParams().text(m.name), r, "open", why);
    }
    if (s != status::Success) return s;
    if (r.rows() == 0) {
        why = "\"" + m.name + "\" is not on the server at " + m.c.shownUrl();
        return status::FileNotFound;
    }
    const std::int64_t id = r.integer(0, 0);
    if (!r.boolean(0, 1)) {
        const std::string holders = lockHolders(m.c, id);
        why = "open in " + (holders.empty() ? "another session (the server names none)" : holders);
        return status::FileInUse;
    }
    m.replacedId = id;
    return status::Success;
}

Status ServerStaging::make(const FileSpec& spec, std::vector<std::string>& swept,
                           std::string& why) {
    Impl& m = *impl_;
    if (Status s = validateSpec(spec, why); s != status::Success) return s;
    if (Status s = m.sweep(swept, why); s != status::Success) return s;
    Status s = status::FileExists;
    // A name another staging has drawn already is drawn again.
    for (int attempt = 0; attempt < 5 && s == status::FileExists; ++attempt) {
        const std::string name = m.name + kTemporaryMark + temporarySuffix();
        std::int64_t id = 0;
        s = inTransaction(m.c, "create", why, [&] {
            Status made = server::createFileIn(m.c, name, spec, id, why);
            ServerResult r;
            // Held from before the file can be seen, so that no sweep ever finds it free.
            if (made == status::Success) {
                made = m.c.run("SELECT pg_advisory_lock_shared($1)", ServerParams().int8(id), r,
                               "create", why);
            }
            return made;
        });
        if (s == status::Success) {
            m.temporaryId = id;
            m.temporaryName = name;
            m.temporary = m.url + "#" + name;
        }
    }
    return s;
}

const std::string& ServerStaging::temporary() const { return impl_->temporary; }

const std::string& ServerStaging::temporaryName() const { return impl_->temporaryName; }

Status ServerStaging::put(std::string& why) {
    Impl& m = *impl_;
    const Status s = inTransaction(m.c, "put in place", why, [&] {
        Status set =
            m.c.exec(std::string("SET LOCAL lock_timeout = ") + kPutLockWait, "put in place", why);
        if (set == status::Success) {
            set = server::renameFileIn(m.c, m.temporaryId, m.name, m.replacedId, why);
        }
        if (set == status::FileExists) {
            why = "\"" + m.name + "\" appeared on the server at " + m.c.shownUrl() +
                  " meanwhile; not overwritten";
        }
        return set;
    });
    if (s != status::Success) return s;
    // In place: nothing of it is the staging's any more, and its locks go with the session.
    m.temporaryId = m.replacedId = 0;
    m.c.close();
    return status::Success;
}

}  // namespace kx
