#include "engine/server_staging.h"

#include "engine/file_access.h"
#include "engine/key_codec.h"
#include "engine/server_file.h"
#include "engine/server_location.h"
#include "engine/server_mark.h"

namespace kx {
namespace {

constexpr char kTemporaryMark[] = ".kxcopy-";
constexpr std::size_t kRandomLength = kTemporarySuffixLength;
// How long putting in place waits for a reader not of ours to let go of the old tables.
constexpr char kPutLockWait[] = "10000";

// The sessions that hold file `id`'s mark, as the server shows them: "session 4711
// (kestrix, 10.0.0.7)"; a session on the server's own socket shows no address.
std::string lockHolders(server::Connection& c, std::int64_t id) {
    ServerResult r;
    std::string ignored;
    const Status s = c.run(
        "SELECT a.pid, a.application_name, host(a.client_addr) FROM pg_locks l"
        " JOIN pg_stat_activity a ON a.pid = l.pid"
        " WHERE l.locktype = 'relation' AND l.granted AND l.relation = to_regclass($1)"
        " ORDER BY a.pid",
        ServerParams().text(server::markTable(id)), r, "open", ignored);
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
    // The temporary's mark and the replaced file's, held from their making to the end;
    // the transaction that holds them puts the temporary in place or drops it.
    server::FileMarks marks;
    std::string url, name;
    std::string temporary, temporaryName;
    std::int64_t temporaryId = 0;
    std::int64_t replacedId = 0;

    // Drops the temporaries of `name` that no session has marked, each in the
    // transaction that marks it exclusively.
    Status sweep(std::vector<std::string>& swept, std::string& why) {
        Status s;
        if (!hasCatalog(c, s, why)) return s;
        ServerResult found;
        s = c.run("SELECT id, name FROM kx_catalog.files WHERE starts_with(name, $1) ORDER BY id",
                  ServerParams().text(name + kTemporaryMark), found, "sweep", why);
        for (int i = 0; s == status::Success && i < found.rows(); ++i) {
            s = dropUnmarked(found.integer(i, 0), why);
            if (s == status::Success) {
                swept.push_back(found.text(i, 1));
            } else if (!c.lost()) {
                // Its maker still at work (or of a version that marked none), or its
                // tables read by another session: left for a later sweep.
                s = status::Success;
            }
        }
        return s;
    }

    // Drops file `id`, a temporary or a file set aside, unless a session has it marked: in
    // the transaction that marks it exclusively, not waiting long for others' locks on
    // its tables. 0 when dropped.
    Status dropUnmarked(std::int64_t id, std::string& why) {
        return inTransaction(c, "sweep", why, [&] {
            Status s = c.exec("SET LOCAL lock_timeout = " + std::string(kPutLockWait) + "; " +
                                  server::markSql(id, server::MarkMode::Exclusive),
                              "sweep", why);
            if (s == status::Success) s = server::dropFileIn(c, id, why);
            return s;
        });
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
    server::Connection& c = m.marks.connection();
    std::string gone;
    if (!c.isOpen() || m.marks.lost(gone)) {
        why = "the server at " + m.c.shownUrl() + " cannot be reached";
        return status::IoError;
    }
    // In the transaction that marks it, which ends with it (and the staging's marks), or
    // in one of its own once that has ended. Not waiting for ever on a session that still
    // has the temporary open.
    Status s = m.marks.holding() ? status::Success : c.exec("BEGIN", "drop", why);
    if (s == status::Success) {
        s = c.exec("SET LOCAL lock_timeout = " + std::string(kPutLockWait), "drop", why);
    }
    if (s == status::Success) s = server::dropFileIn(c, m.temporaryId, why);
    if (s == status::Success) s = m.marks.commit("drop", why);
    m.marks.release();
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
    Status s = m.c.open(m.url, why);
    if (s == status::Success) s = m.marks.connect(m.url, why);
    return s;
}

Status ServerStaging::holdReplaced(std::string& why) {
    Impl& m = *impl_;
    Status s;
    ServerResult r;
    if (hasCatalog(m.c, s, why)) {
        s = m.c.run("SELECT id FROM kx_catalog.files WHERE name = $1", ServerParams().text(m.name),
                    r, "open", why);
    }
    if (s != status::Success) return s;
    if (r.rows() == 0) {
        why = "\"" + m.name + "\" is not on the server at " + m.c.shownUrl();
        return status::FileNotFound;
    }
    const std::int64_t id = r.integer(0, 0);
    s = server::ensureMarkTable(m.c, id, why);
    if (s == status::Success) s = m.marks.take(id, m.name, server::MarkMode::Exclusive, why);
    if (s == status::FileInUse) {
        const std::string holders = lockHolders(m.c, id);
        why = "open in " + (holders.empty() ? "another session (the server names none)" : holders);
    }
    if (s == status::Success) m.replacedId = id;
    return s;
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
        s = inTransaction(m.c, "create", why,
                          [&] { return server::createFileIn(m.c, name, spec, id, why); });
        // Marked once it can be seen. A sweep that has found it unmarked first drops it:
        // then another is made.
        if (s == status::Success) {
            s = m.marks.take(id, name, server::MarkMode::Shared, why);
            if (s == status::FileInUse || s == status::FileNotFound) s = status::FileExists;
        }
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
    // In the transaction that marks the temporary and the file it replaces, so that
    // nobody opens either before the temporary has the name. A failure rolls back to
    // before it, the marks still held.
    server::Connection& c = m.marks.connection();
    Status s = c.exec(std::string("SAVEPOINT kx_put; SET LOCAL lock_timeout = ") + kPutLockWait,
                      "put in place", why);
    // The file replaced goes aside under a temporary's name, and is dropped once the
    // temporary is in place; should that fail, the next sweep of NAME drops it.
    const std::string aside = m.name + kTemporaryMark + temporarySuffix();
    if (s == status::Success) {
        s = server::renameFileIn(c, m.temporaryId, m.name, m.replacedId, aside, why);
    }
    if (s == status::FileExists) {
        why = "\"" + m.name + "\" appeared on the server at " + m.c.shownUrl() +
              " meanwhile; not overwritten";
    }
    if (s != status::Success) {
        if (!c.lost()) {
            std::string ignored;
            (void)c.exec("ROLLBACK TO SAVEPOINT kx_put", "put in place", ignored);
        }
        return s;
    }
    if (s = m.marks.commit("put in place", why); s != status::Success) return s;
    // In place: nothing of it is the staging's any more.
    m.marks.release();
    if (m.replacedId != 0) {
        std::string ignored;
        (void)m.dropUnmarked(m.replacedId, ignored);
    }
    m.temporaryId = m.replacedId = 0;
    m.c.close();
    return status::Success;
}

}  // namespace kx
