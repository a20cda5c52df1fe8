// The server back end's connection: statements prepared once, values and results in
// binary, the server's errors turned into our statuses.

#include <endian.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/key_codec.h"
#include "engine/server_file.h"
#include "engine/server_location.h"
#include "engine/server_reply.h"

namespace kx {
namespace {

// PostgreSQL's type numbers (pg_type.oid) of the values we bind.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kByteaArrayOid = 1001;
constexpr Oid kTextArrayOid = 1009;
constexpr Oid kInt8ArrayOid = 1016;

// Writes v with its high byte first and moves the cursor past it: 17 becomes 00 00 00 11. The
// caller must have left room for the four bytes.
void putBig32(char*& at, std::uint32_t v) {
    const std::uint32_t be = htobe32(v);
    std::memcpy(at, &be, 4);
    at += 4;
}

// The elementSize overloads must agree with putElement: array() sizes its buffer by the one and
// fills it by the other, so a difference would write past the end or leave a gap.
std::size_t elementSize(std::int64_t) { return 8; }
std::size_t elementSize(ByteView v) { return v.size(); }
std::size_t elementSize(const std::string& v) { return v.size(); }

void putElement(char*& at, std::int64_t v) {
    const std::uint64_t be = htobe64(static_cast<std::uint64_t>(v));
    std::memcpy(at, &be, 8);
    at += 8;
}
void putElement(char*& at, ByteView v) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes. A
    // std::string's data() is never null, so the overload below needs no such test.
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    at += v.size();
}
void putElement(char*& at, const std::string& v) {
    std::memcpy(at, v.data(), v.size());
    at += v.size();
}

// Keeps a server message to one line: "a\nDETAIL: b\n" gives "a". A null or blank message gives a
// fixed phrase, so that the texts built from it never end in a bare colon.
std::string firstLine(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text.empty() ? "no reason given" : text;
}

// A server that wants a password we do not have: where libpq would have read one, so
// that the operator knows where to put it (never the password itself).
std::string passwordWanted(const std::string& shownUrl) {
    const char* passFile = std::getenv("PGPASSFILE");
    const std::string file = passFile && *passFile
                                 ? std::string("the file PGPASSFILE names, ") + passFile
                                 : std::string("~/.pgpass");
    return "the server at " + shownUrl +
           " asked for a password and none was given: libpq reads it from PGPASSWORD, or "
           "from " +
           file + " (a line host:port:database:user:password, mode 0600), or from a service file";
}

// These codes tell of a session that is ending, which can arrive while libpq still reports the
// connection as good; failure() therefore tests both.
bool connectionGone(const std::string& state) {
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

// ---- Values and results

void ServerParams::add(unsigned type, const char* value, int length) {
    // The four vectors run in parallel, one entry per parameter in the order of $1, $2 and so on.
    // Only the pointer is kept, so the value must live until the statement has run. Format 1 means
    // binary.
    types_.push_back(type);
    values_.push_back(value);
    lengths_.push_back(length);
    formats_.push_back(1);
}

// The bytes sit in a heap buffer because add() stores their address: moving the unique_ptr into
// owned_, or owned_ growing later, leaves that address as it was.
ServerParams& ServerParams::int8(std::int64_t v) {
    auto buffer = std::make_unique<char[]>(8);
    const std::uint64_t be = htobe64(static_cast<std::uint64_t>(v));
    std::memcpy(buffer.get(), &be, 8);
    add(kInt8Oid, buffer.get(), 8);
    owned_.push_back(std::move(buffer));
    return *this;
}

ServerParams& ServerParams::int4(std::int32_t v) {
    auto buffer = std::make_unique<char[]>(4);
    const std::uint32_t be = htobe32(static_cast<std::uint32_t>(v));
    std::memcpy(buffer.get(), &be, 4);
    add(kInt4Oid, buffer.get(), 4);
    owned_.push_back(std::move(buffer));
    return *this;
}

ServerParams& ServerParams::boolean(bool v) {
    auto buffer = std::make_unique<char[]>(1);
    buffer[0] = v ? 1 : 0;
    add(kBoolOid, buffer.get(), 1);
    owned_.push_back(std::move(buffer));
    return *this;
}

// Builds PostgreSQL's binary array: a 12-byte header, 8 bytes for the single dimension, then each
// element as a 4-byte length and its bytes. Two int8 values take 20 + 2 * (4 + 8) = 44 bytes. The
// elements are copied, so the vector and what its views point to need not outlive this call.
template <typename Element>
ServerParams& ServerParams::array(unsigned arrayType, unsigned elementType,
                                  const std::vector<Element>& v) {
    // An empty array has no dimensions.
    std::size_t size = v.empty() ? 12 : 20;
    for (const Element& e : v) size += 4 + elementSize(e);
    auto buffer = std::make_unique<char[]>(size);
    char* at = buffer.get();
    putBig32(at, v.empty() ? 0 : 1);  // dimensions
    putBig32(at, 0);                  // no NULLs
    putBig32(at, elementType);
    if (!v.empty()) {
        putBig32(at, static_cast<std::uint32_t>(v.size()));
        putBig32(at, 1);  // the lower bound
    }
    for (const Element& e : v) {
        // An empty element is sent with length 0, which is a value; SQL's NULL would be length -1.
        putBig32(at, static_cast<std::uint32_t>(elementSize(e)));
        putElement(at, e);
    }
    add(arrayType, buffer.get(), static_cast<int>(size));
    owned_.push_back(std::move(buffer));
    return *this;
}

ServerParams& ServerParams::int8Array(const std::vector<std::int64_t>& v) {
    return array(kInt8ArrayOid, kInt8Oid, v);
}

ServerParams& ServerParams::bytesArray(const std::vector<ByteView>& v) {
    return array(kByteaArrayOid, kByteaOid, v);
}

ServerParams& ServerParams::textArray(const std::vector<std::string>& v) {
    return array(kTextArrayOid, kTextOid, v);
}

ServerParams& ServerParams::bytes(ByteView v) {
    // A zero-length value still needs a pointer that is not null (NULL is SQL's NULL).
    static const char empty = 0;
    // The bytes are borrowed, not copied: the caller keeps them alive and unchanged until the
    // statement has run.
    add(kByteaOid, v.empty() ? &empty : reinterpret_cast<const char*>(v.data()),
        static_cast<int>(v.size()));
    return *this;
}

// Borrows the string as bytes() borrows its view. The length goes along because a binary value is
// not read up to a terminating zero.
ServerParams& ServerParams::text(const std::string& v) {
    add(kTextOid, v.c_str(), static_cast<int>(v.size()));
    return *this;
}

ServerResult::~ServerResult() { PQclear(r_); }

// Frees the result held so far, which ends the views bytes() gave out from it. Without the self
// test, assigning a result to itself would free it and leave null.
ServerResult& ServerResult::operator=(ServerResult&& other) noexcept {
    if (this != &other) {
        PQclear(r_);
        r_ = other.r_;
        other.r_ = nullptr;
    }
    return *this;
}

// No result counts as no rows, so a loop over the rows does nothing.
int ServerResult::rows() const { return r_ ? PQntuples(r_) : 0; }

bool ServerResult::isNull(int row, int column) const { return PQgetisnull(r_, row, column) != 0; }

// The column's own width picks the branch, so one call serves int2, int4 and int8. NULL and other
// widths give 0; a caller that must tell NULL from 0 asks isNull first.
std::int64_t ServerResult::integer(int row, int column) const {
    if (PQgetisnull(r_, row, column)) return 0;
    const char* v = PQgetvalue(r_, row, column);
    switch (PQgetlength(r_, row, column)) {
        case 2: {
            std::uint16_t x;
            std::memcpy(&x, v, 2);
            // The step through the signed type of the same width keeps the sign: FF FE is 65534
            // unsigned and becomes -2, not 65534.
            return static_cast<std::int16_t>(be16toh(x));
        }
        case 4: {
            std::uint32_t x;
            std::memcpy(&x, v, 4);
            return static_cast<std::int32_t>(be32toh(x));
        }
        case 8: {
            std::uint64_t x;
            std::memcpy(&x, v, 8);
            return static_cast<std::int64_t>(be64toh(x));
        }
        default:
            return 0;
    }
}

// NULL and values that are not one byte long count as false. This relies on binary results: in
// text form the letter f would be a nonzero byte too, and read as true.
bool ServerResult::boolean(int row, int column) const {
    return !PQgetisnull(r_, row, column) && PQgetlength(r_, row, column) == 1 &&
           PQgetvalue(r_, row, column)[0] != 0;
}

// A view into the result itself, good until the result is destroyed or assigned over. NULL and a
// zero-length value both come out empty.
ByteView ServerResult::bytes(int row, int column) const {
    if (PQgetisnull(r_, row, column)) return {};
    return ByteView(reinterpret_cast<const std::uint8_t*>(PQgetvalue(r_, row, column)),
                    static_cast<std::size_t>(PQgetlength(r_, row, column)));
}

std::string ServerResult::text(int row, int column) const {
    if (PQgetisnull(r_, row, column)) return {};
    return std::string(PQgetvalue(r_, row, column),
                       static_cast<std::size_t>(PQgetlength(r_, row, column)));
}

// PQcmdTuples gives an empty string for commands that count no rows, read here as 0. Update and
// Delete take 0 to mean that their version check matched no record.
std::int64_t ServerResult::affected() const {
    const char* n = r_ ? PQcmdTuples(r_) : "";
    return *n ? std::strtoll(n, nullptr, 10) : 0;
}

namespace server {

Status statusFromSqlState(const std::string& state) {
    if (state == "23505") return status::DuplicateKey;
    if (state == "55P03") return status::RecordInUse;
    if (state == "40001" || state == "40P01") return status::Conflict;
    if (state == "53100") return status::DiskFull;
    if (state == "42501" || state == "25006" || state.rfind("28", 0) == 0) {
        return status::AccessDenied;
    }
    if (state == "3D000") return status::DirectoryError;
    return status::IoError;
}

// Open builds the same name inside its SQL for the privilege test, so the two must change
// together: id 12 gives kx_f12 in both.
std::string fileSchema(std::int64_t id) { return "kx_f" + std::to_string(id); }

// PostgreSQL takes a lock_timeout of 0 as no limit, so a wait of zero is sent as 1 millisecond,
// the shortest there is.
std::string lockTimeoutValue(int ms) { return std::to_string(ms <= 0 ? 1 : ms); }

}  // namespace server

// ---- The connection

namespace {

// Replies that wait longer than this are told (or at half the limit, if sooner), and
// every kNoticeEveryMs after.
constexpr int kFirstNoticeMs = 5'000;
constexpr int kNoticeEveryMs = 10'000;
// A connect is a few round trips of the network: a server that does not answer one in
// this long is not going to.
constexpr int kMostConnectMs = 10'000;
// Tries of a write that the server ended to break a deadlock or a serialization failure.
constexpr int kMostTries = 3;
constexpr char kXidSql[] = "SELECT pg_current_xact_id()::text::int8";
// A transaction of its own whose commit the server flushes at the session's durability:
// a transactional logical message takes an id and writes to the log. One that only
// takes an id has logged nothing before its commit, which the server then does not
// wait for the disk to take either.
constexpr char kFlushSql[] = "SELECT pg_logical_emit_message(true, 'kx', '')";

std::atomic<int> replyWaitMs{kDefaultServerReplyMs};
std::mutex observerMutex;
ServerWaitObserver waitObserver;

using WaitClock = std::chrono::steady_clock;

std::string seconds(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms % 1000 == 0 ? "%.0f s" : "%.1f s", ms / 1000.0);
    return text;
}

bool good(const ServerResult& r) {
    const ExecStatusType st = r.get() ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// The server ended the statement for another user's sake, not ours: tried again where
// nothing of it was answered yet.
bool crossedByAnother(const std::string& state) { return state == "40001" || state == "40P01"; }

}  // namespace

void setServerReplyWait(int ms) { replyWaitMs.store(ms > 0 ? ms : kDefaultServerReplyMs); }

int serverReplyWait() { return replyWaitMs.load(); }

void setServerWaitObserver(ServerWaitObserver observer) {
    const std::lock_guard lock(observerMutex);
    waitObserver = std::move(observer);
}

namespace server {

// One round trip's bound: given up at its limit; a wait of more than a few seconds is
// told to the observer, and so is its end.
class Connection::Wait {
public:
    Wait(const std::string& server, int limitMs)
        : server_(server),
          limit_(limitMs),
          next_(std::min(kFirstNoticeMs, limitMs / 2)),
          start_(WaitClock::now()) {}
    ~Wait() {
        if (told_ && !gaveUp_) tell(true, false);
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // How long a poll may wait: until the next notice or the limit.
    int pollMs() const { return std::max(0, std::min(next_, limit_) - elapsed()); }
    // After a poll that timed out: false once the limit has passed.
    bool goOn() {
        const int waited = elapsed();
        if (waited >= limit_) {
            gaveUp_ = true;
            if (told_) tell(false, true);
            return false;
        }
        if (waited >= next_) {
            told_ = true;
            tell(false, false);
            next_ += kNoticeEveryMs;
        }
        return true;
    }
    int limit() const { return limit_; }

private:
    int elapsed() const {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - start_)
                .count());
    }
    void tell(bool answered, bool gaveUp) const {
        ServerWaitObserver observer;
        {
            const std::lock_guard lock(observerMutex);
            observer = waitObserver;
        }
        if (observer) observer(ServerWait{server_, elapsed(), limit_, answered, gaveUp});
    }

    const std::string& server_;
    const int limit_;
    int next_;
    const WaitClock::time_point start_;
    bool told_ = false;
    bool gaveUp_ = false;
};

Connection::~Connection() { close(); }

Status Connection::open(const std::string& url, std::string& why) {
    close();
    url_ = url;
    shownUrl_ = shownLocation(url);
    if (const std::string fault = passwordFault(url); !fault.empty()) {
        why = "cannot connect to the server at " + shownUrl_ + ": " + fault;
        return status::IoError;
    }
    return connect(false, why);
}

Status Connection::connect(bool again, std::string& why) {
    const int replyMs = serverReplyWait();
    // The session's defaults, which every statement of ours assumes whatever the server's
    // are: READ COMMITTED, and the server giving up on a statement when we would.
    const std::string options =
        "-c default_transaction_isolation=read\\ committed -c statement_timeout=" +
        std::to_string(replyMs);
    // The URI comes last so that what it says wins over our defaults. A server that
    // vanishes from the network (powered off) is noticed within half a minute, not
    // after the system's TCP timeouts of many minutes.
    const char* keywords[] = {"application_name",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "options",
                              "dbname",
                              nullptr};
    const char* values[] = {"kestrix",       "30",         "10",   "3", "30000",
                            options.c_str(), url_.c_str(), nullptr};
    conn_ = PQconnectStartParams(keywords, values, 1);
    ++roundTrips_;
    const std::string where =
        "cannot connect to the server at " + shownUrl_ + (again ? " again: " : ": ");
    Wait wait(shownUrl_, std::min(replyMs, kMostConnectMs));
    // libpq's connect_timeout does not bound a connection made step by step: ours does.
    PostgresPollingStatusType step = PGRES_POLLING_WRITING;
    while (conn_ && PQstatus(conn_) != CONNECTION_BAD && step != PGRES_POLLING_OK &&
           step != PGRES_POLLING_FAILED) {
        pollfd p{PQsocket(conn_),
                 static_cast<short>(step == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int ready = p.fd < 0 ? 1 : ::poll(&p, 1, wait.pollMs());
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (wait.goOn()) continue;
            why = where + "no answer within " + seconds(wait.limit());
            close();
            return status::IoError;
        }
        step = PQconnectPoll(conn_);
    }
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        const bool needsPassword = conn_ && PQconnectionNeedsPassword(conn_);
        // libpq's complaint about an address it cannot read quotes the address, or the
        // part it stumbled on, password and all.
        why = needsPassword ? passwordWanted(shownUrl_)
                            : where + withoutSecretsOf(url_, firstLine(conn_ ? PQerrorMessage(conn_)
                                                                             : "out of memory"));
        close();
        return needsPassword ? status::AccessDenied : status::IoError;
    }
    // The server's notices ("... already exists, skipping") are not for the user.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // Nothing waits inside libpq: every wait is ours, with its bound.
    PQsetnonblocking(conn_, 1);
    pid_ = PQbackendPID(conn_);
    ++session_;
    lost_ = false;
    droppedWhy_.clear();
    return status::Success;
}

Status Connection::reset(std::string& why) {
    if (url_.empty()) return status::IoError;
    close();
    return connect(true, why);
}

// May be called repeatedly. The statement names go with the session, since a later one would not
// know them.
void Connection::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    statements_.clear();
}

// Finds out whether the server has ended the session without sending anything, so it costs no
// round trip. A loss already known returns true at once and leaves why alone.
bool Connection::closedByServer(std::string& why) {
    if (lost_ || !conn_) return lost_;
    // A session ended by the server gets its last message, then the connection's end:
    // each is read as it is there.
    for (int reads = 0; reads < 4; ++reads) {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        // With a timeout of 0 the poll never waits; nothing to read means there is no sign of an
        // end, and the connection is taken to be alive.
        if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) return false;
        if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) break;
    }
    // After four reads with the connection still good, what came was something other than its end.
    if (PQstatus(conn_) != CONNECTION_BAD) return false;
    lost_ = true;
    why = "the server at " + shownUrl_ +
          " closed the connection: " + firstLine(PQerrorMessage(conn_));
    return true;
}

int Connection::limitMs() const { return serverReplyWait() + lockAllowance_; }

bool Connection::await(Wait& wait) {
    for (;;) {
        const int flushed = PQflush(conn_);
        // A link that broke leaves libpq holding the error, for the result.
        if (flushed < 0 || (flushed == 0 && !PQisBusy(conn_))) return true;
        pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (flushed > 0 ? POLLOUT : 0)), 0};
        if (p.fd < 0) return true;
        const int ready = ::poll(&p, 1, wait.pollMs());
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (wait.goOn()) continue;
            // The session may still hold what it was doing: it is no longer ours.
            droppedWhy_ = "the server at " + shownUrl_ + " did not answer within " +
                          seconds(wait.limit()) + ", and the connection was dropped";
            lost_ = true;
            close();
            return false;
        }
        if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(conn_) == 0) return true;
    }
}

ServerResult Connection::collect(Wait& wait) {
    ServerResult kept;
    while (await(wait)) {
        PGresult* r = PQgetResult(conn_);
        if (!r) break;
        // The first failure is the one to tell; otherwise the last result.
        if (kept.get() && !good(kept)) {
            PQclear(r);
        } else {
            kept = ServerResult(r);
        }
    }
    return kept;
}

bool Connection::pipeline(std::span<const Query> queries, ServerResult* results) {
    if (PQenterPipelineMode(conn_) != 1) return false;
    bool sent = true;
    for (const Query& q : queries) {
        sent = sent && (q.name ? PQsendQueryPrepared(conn_, q.name->c_str(), q.params->count(),
                                                     q.params->values(), q.params->lengths(),
                                                     q.params->formats(), 1)
                               : PQsendQueryParams(conn_, q.text, 0, nullptr, nullptr, nullptr,
                                                   nullptr, 1)) == 1;
    }
    sent = sent && PQpipelineSync(conn_) == 1;
    ++roundTrips_;
    Wait wait(shownUrl_, limitMs());
    std::size_t query = 0;
    bool synced = false, lastWasEnd = false;
    while (sent && !synced) {
        if (!await(wait)) return false;
        PGresult* r = PQgetResult(conn_);
        if (!r) {
            // Each query's results end with a null; two in a row mean nothing more will
            // come (a broken connection).
            if (lastWasEnd || PQstatus(conn_) == CONNECTION_BAD) break;
            lastWasEnd = true;
            ++query;
            continue;
        }
        lastWasEnd = false;
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
            synced = true;
            PQclear(r);
        } else if (query < queries.size() && !results[query].get()) {
            results[query] = ServerResult(r);
        } else {
            PQclear(r);
        }
    }
    PQexitPipelineMode(conn_);
    return synced;
}

Status Connection::failure(pg_result* r, const char* what, std::string& why) {
    if (!droppedWhy_.empty()) {
        failedState_.clear();
        why = droppedWhy_;
        return status::IoError;
    }
    const char* field = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = field ? field : "";
    failedState_ = state;
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD || connectionGone(state)) {
        lost_ = true;
        const char* reason = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        why = "the server at " + shownUrl_ + " closed the connection: " +
              firstLine(reason ? reason : (conn_ ? PQerrorMessage(conn_) : nullptr));
        return status::IoError;
    }
    const char* reason = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    why = std::string(what) + ": " + firstLine(reason ? reason : PQerrorMessage(conn_));
    const Status s = statusFromSqlState(state);
    if (s == status::RecordInUse) why += " (locked by another user beyond the wait)";
    if (crossedByAnother(state)) {
        why +=
            " (the server ended it for another user's writes that crossed it: read the "
            "record again and repeat)";
    }
    if (state == "57014") why += " (the server gave up on it after " + seconds(limitMs()) + ")";
    return s;
}

Status Connection::prepared(const std::string& sql, const ServerParams& params, std::string& name,
                            const char* what, std::string& why) {
    if (const auto it = statements_.find(sql); it != statements_.end()) {
        name = it->second;
        return status::Success;
    }
    name = "kx" + std::to_string(statements_.size() + 1);
    Wait wait(shownUrl_, limitMs());
    ServerResult r;
    if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), params.count(), params.types()) == 1) {
        ++roundTrips_;
        r = collect(wait);
    }
    if (!good(r)) return failure(r.get(), what, why);
    statements_.emplace(sql, name);
    return status::Success;
}

Status Connection::run(const std::string& sql, const ServerParams& params, ServerResult& out,
                       const char* what, std::string& why, std::int64_t* xid) {
    if (!conn_) return failure(nullptr, what, why);
    std::string name;
    if (Status s = prepared(sql, params, name, what, why); s != status::Success) return s;
    if (xid) {
        // The transaction's id comes back with the statement, for a commit whose answer
        // is lost (commit).
        ServerResult results[2];
        const Query queries[] = {{.name = &name, .params = &params}, {.text = kXidSql}};
        const bool synced = pipeline(queries, results);
        if (!good(results[0])) return failure(results[0].get(), what, why);
        if (!synced || !good(results[1])) return failure(results[1].get(), what, why);
        out = std::move(results[0]);
        *xid = results[1].integer(0, 0);
        return status::Success;
    }
    Wait wait(shownUrl_, limitMs());
    out = ServerResult();
    if (PQsendQueryPrepared(conn_, name.c_str(), params.count(), params.values(), params.lengths(),
                            params.formats(), 1) == 1) {
        ++roundTrips_;
        out = collect(wait);
    }
    if (good(out)) return status::Success;
    return failure(out.get(), what, why);
}

Status Connection::runGuarded(const std::string& sql, const ServerParams& params, ServerResult& out,
                              const char* what, std::string& why, std::int64_t* xid) {
    if (!conn_) return failure(nullptr, what, why);
    std::string name;
    if (Status s = prepared(sql, params, name, what, why); s != status::Success) return s;
    // The savepoint, the statement and the savepoint's release go in one pipeline: the
    // release is skipped when the statement fails, and the rollback to the savepoint
    // follows then.
    const Query queries[] = {{.text = "SAVEPOINT kx_one"},
                             {.name = &name, .params = &params},
                             {.text = "RELEASE SAVEPOINT kx_one"},
                             {.text = kXidSql}};
    ServerResult results[4];
    const bool synced = pipeline(std::span(queries, xid ? 4 : 3), results);
    if (!synced) {
        for (ServerResult& r : results) {
            if (r.get() && !good(r)) return failure(r.get(), what, why);
        }
        return failure(nullptr, what, why);
    }
    if (!good(results[0])) return failure(results[0].get(), what, why);
    if (!good(results[1])) {
        const Status s = failure(results[1].get(), what, why);
        if (lost_) return s;
        std::string ignored;
        const std::string state = failedState_;
        if (exec("ROLLBACK TO SAVEPOINT kx_one; RELEASE SAVEPOINT kx_one", what, ignored) !=
            status::Success) {
            why += "; and the transaction could not be kept: " + ignored;
        }
        failedState_ = state;
        return s;
    }
    out = std::move(results[1]);
    if (!good(results[2])) return failure(results[2].get(), what, why);
    if (xid) {
        if (!good(results[3])) return failure(results[3].get(), what, why);
        *xid = results[3].integer(0, 0);
    }
    return status::Success;
}

Status Connection::runAlone(const std::string& sql, const ServerParams& params, ServerResult& out,
                            const char* what, std::string& why) {
    if (!conn_) return failure(nullptr, what, why);
    std::string name;
    if (Status s = prepared(sql, params, name, what, why); s != status::Success) return s;
    // The statement with its transaction's id, then the commit: a commit whose answer is
    // lost is looked up by that id. A link lost before the commit went loses nothing
    // more than the statement.
    const Query queries[] = {{.text = "BEGIN ISOLATION LEVEL READ COMMITTED"},
                             {.name = &name, .params = &params},
                             {.text = kXidSql}};
    for (int tries = 1;; ++tries) {
        ServerResult results[3];
        const bool synced = pipeline(queries, results);
        if (!synced) {
            for (ServerResult& r : results) {
                if (r.get() && !good(r)) return failure(r.get(), what, why);
            }
            return failure(nullptr, what, why);
        }
        if (!good(results[0])) return failure(results[0].get(), what, why);
        if (!good(results[1]) || !good(results[2])) {
            ServerResult& failed = good(results[1]) ? results[2] : results[1];
            const Status s = failure(failed.get(), what, why);
            if (lost_) return s;
            const std::string state = failedState_;
            std::string ignored;
            if (exec("ROLLBACK", what, ignored) != status::Success) return s;
            failedState_ = state;
            if (crossedByAnother(state) && tries < kMostTries) continue;
            return s;
        }
        out = std::move(results[1]);
        return commit(results[2].integer(0, 0), what, why);
    }
}

Status Connection::exec(const std::string& sql, const char* what, std::string& why) {
    if (!conn_) return failure(nullptr, what, why);
    Wait wait(shownUrl_, limitMs());
    ServerResult r;
    if (PQsendQuery(conn_, sql.c_str()) == 1) {
        ++roundTrips_;
        r = collect(wait);
    }
    if (good(r)) return status::Success;
    return failure(r.get(), what, why);
}

Status Connection::commit(std::int64_t xid, const char* what, std::string& why) {
    if (!conn_) return failure(nullptr, what, why);
    Wait wait(shownUrl_, limitMs());
    ServerResult r;
    // Sent as text every time, not prepared: what goes over the link says what it is.
    if (PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 1) == 1) {
        ++roundTrips_;
        r = collect(wait);
    }
    if (good(r)) {
        if (std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0) return status::Success;
        // A transaction the server had aborted ends with ROLLBACK instead.
        why = std::string(what) + ": the server rolled the transaction back";
        return status::IoError;
    }
    const Status s = failure(r.get(), what, why);
    if (!lost_) return s;
    return learnOutcome(xid, why);
}

Status Connection::commitLocksFreeFirst(std::int64_t xid, const char* what, std::string& why) {
    if (!conn_) return failure(nullptr, what, why);
    // The COMMIT as commit() sends it, then the flush's statement in a transaction of its
    // own (the pipeline's, ended by its sync): the link shows one COMMIT for the group,
    // as ever.
    const Query queries[] = {{.text = "COMMIT"}, {.text = kFlushSql}};
    ServerResult results[2];
    const bool synced = pipeline(queries, results);
    const bool committed = good(results[0]);
    if (committed && std::strcmp(PQcmdStatus(results[0].get()), "COMMIT") != 0) {
        // A transaction the server had aborted ends with ROLLBACK instead.
        why = std::string(what) + ": the server rolled the transaction back";
        return status::IoError;
    }
    if (synced && good(results[1])) return status::Success;
    ServerResult* failed = nullptr;
    for (ServerResult& r : results) {
        if (!failed && r.get() && !good(r)) failed = &r;
    }
    const Status s = failure(failed ? failed->get() : nullptr, what, why);
    if (lost_) return learnOutcome(xid, why, true);
    if (!committed) return s;
    // Committed, and the flush refused on a link that still works: asked once more.
    return flushLog(why) ? status::Success : status::OutcomeUnknown;
}

bool Connection::flushLog(std::string& why) {
    ServerResult r;
    std::string failed;
    if (run(kFlushSql, ServerParams(), r, "flush", failed) == status::Success) return true;
    why += "; whether the server's disk holds the write is unknown";
    return false;
}

Status Connection::learnOutcome(std::int64_t xid, std::string& why, bool flushFirst) {
    const std::string lost = why;
    const auto unknown = [&](const std::string& because) {
        why = lost + "; whether the server kept the write is unknown: " + because;
        return status::OutcomeUnknown;
    };
    if (xid == 0) return unknown("its transaction was not known");
    const int oldPid = pid_;
    std::string reason;
    if (reset(reason) != status::Success) return unknown(reason);
    std::string state;
    if (!transactionState(xid, state, reason)) return unknown(reason);
    if (state == "in progress") {
        // Our old session still runs it: the server has not yet seen the link go, or its
        // commit waits for a standby. Once it is ended, the transaction has committed or
        // not, for good.
        ServerResult r;
        const int waitMs = std::min(serverReplyWait(), kMostConnectMs);
        if (run("SELECT pg_terminate_backend(pid, $3) FROM pg_stat_activity"
                " WHERE pid = $1 AND backend_xid::text = ($2 % 4294967296)::text",
                ServerParams().int4(oldPid).int8(xid).int8(waitMs), r, "end the old session",
                reason) != status::Success) {
            return unknown(reason);
        }
        if (!transactionState(xid, state, reason)) return unknown(reason);
    }
    if (state == "committed") {
        // A commit that did not wait for the disk holds once the log is flushed past it.
        if (flushFirst && !flushLog(reason)) return unknown(reason);
        return status::Success;
    }
    if (state == "aborted") {
        why = lost + "; the server did not keep the write";
        return status::IoError;
    }
    return unknown("the server says \"" + state + "\" of it");
}

bool Connection::transactionState(std::int64_t xid, std::string& state, std::string& why) {
    ServerResult r;
    if (run("SELECT coalesce(pg_xact_status($1::text::xid8), 'forgotten')",
            ServerParams().int8(xid), r, "ask the server", why) != status::Success) {
        return false;
    }
    state = r.text(0, 0);
    return true;
}

// ---- The description

Status readDescription(Connection& c, const std::string& schema, FileSpec& spec, std::string& why) {
    // Only the keys are filled in here; the record length and page size come from the caller.
    // After a failure spec may hold some of the keys.
    spec.keys.clear();
    ServerResult keys, segments;
    const ServerParams none;
    Status s = c.run(
        "SELECT number, duplicates, modifiable, collating FROM " + schema + ".keys ORDER BY number",
        none, keys, "open", why);
    if (s == status::Success) {
        s = c.run(
            "SELECT number, segment, position, length, type, descending, case_insensitive"
            " FROM " +
                schema + ".segments ORDER BY number, segment",
            none, segments, "open", why);
    }
    if (s != status::Success) {
        // An IoError with the connection intact comes from the statement itself, a missing table
        // for example. A lost connection or a refused access says nothing about the file, and its
        // message stays as it is.
        if (!c.lost() && s == status::IoError) why = "not a record file: " + why;
        return s;
    }
    const auto notOurs = [&why](const std::string& detail) {
        why = "not a record file: " + detail;
        return status::IoError;
    };
    for (int i = 0; i < keys.rows(); ++i) {
        KeyDef key;
        const std::int64_t number = keys.integer(i, 0);
        // Checked at full width before the cast, and needed later: ServerFile uses the number as
        // an index into slotOf.
        if (number < 0 || number > kMaxKeyNumber) return notOurs("a key number is damaged");
        key.number = static_cast<int>(number);
        key.duplicates = keys.boolean(i, 1);
        key.modifiable = keys.boolean(i, 2);
        // NULL means that the key has no collating table. Without this test it would read as an
        // empty value and be refused for its length.
        if (!keys.isNull(i, 3)) {
            const ByteView table = keys.bytes(i, 3);
            if (table.size() != 256) {
                return notOurs("the collating table of key " + std::to_string(number) +
                               " is damaged");
            }
            CollatingTable t;
            std::memcpy(t.data(), table.data(), 256);
            key.collating = t;
        }
        spec.keys.push_back(std::move(key));
    }
    for (int i = 0; i < segments.rows(); ++i) {
        const std::int64_t number = segments.integer(i, 0);
        KeyDef* key = nullptr;
        for (KeyDef& k : spec.keys) {
            if (k.number == number) key = &k;
        }
        if (!key) return notOurs("a key segment belongs to no key");
        const std::int64_t type = segments.integer(i, 4);
        const std::int64_t position = segments.integer(i, 2);
        const std::int64_t length = segments.integer(i, 3);
        // A segment's number must be one more than those its key has so far: after 1 and 2 only 3
        // will do, so a gap or a repeat is caught. This relies on the ORDER BY of the query. The
        // ranges also make the narrowing casts below exact.
        if (segments.integer(i, 1) != static_cast<std::int64_t>(key->segments.size()) + 1 ||
            type < 0 || type > 255 || position < 1 || position > kMaxRecordLength || length < 1 ||
            length > kMaxKeyLength) {
            return notOurs("the segments of key " + std::to_string(number) + " are damaged");
        }
        KeySegment seg;
        seg.position = static_cast<int>(position);
        seg.length = static_cast<int>(length);
        seg.type = static_cast<KeyType>(type);
        seg.descending = segments.boolean(i, 5);
        seg.caseInsensitive = segments.boolean(i, 6);
        key->segments.push_back(seg);
    }
    std::string fault;
    // Looks at the description as a whole, once the keys have their segments.
    if (validateSpec(spec, fault) != status::Success) {
        return notOurs("its description is damaged: " + fault);
    }
    return status::Success;
}

}  // namespace server
}  // namespace kx
