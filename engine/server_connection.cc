// The server back end's connection: statements prepared once, values and results in
// binary, the server's errors turned into our statuses.

#include <endian.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cstring>

#include "engine/key_codec.h"
#include "engine/server_file.h"
#include "engine/server_location.h"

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

void putBig32(char*& at, std::uint32_t v) {
    const std::uint32_t be = htobe32(v);
    std::memcpy(at, &be, 4);
    at += 4;
}

std::size_t elementSize(std::int64_t) { return 8; }
std::size_t elementSize(ByteView v) { return v.size(); }
std::size_t elementSize(const std::string& v) { return v.size(); }

void putElement(char*& at, std::int64_t v) {
    const std::uint64_t be = htobe64(static_cast<std::uint64_t>(v));
    std::memcpy(at, &be, 8);
    at += 8;
}
void putElement(char*& at, ByteView v) {
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    at += v.size();
}
void putElement(char*& at, const std::string& v) {
    std::memcpy(at, v.data(), v.size());
    at += v.size();
}

std::string firstLine(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text.empty() ? "no reason given" : text;
}

bool connectionGone(const std::string& state) {
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

// ---- Values and results

void ServerParams::add(unsigned type, const char* value, int length) {
    types_.push_back(type);
    values_.push_back(value);
    lengths_.push_back(length);
    formats_.push_back(1);
}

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
    add(kByteaOid, v.empty() ? &empty : reinterpret_cast<const char*>(v.data()),
        static_cast<int>(v.size()));
    return *this;
}

ServerParams& ServerParams::text(const std::string& v) {
    add(kTextOid, v.c_str(), static_cast<int>(v.size()));
    return *this;
}

ServerResult::~ServerResult() { PQclear(r_); }

ServerResult& ServerResult::operator=(ServerResult&& other) noexcept {
    if (this != &other) {
        PQclear(r_);
        r_ = other.r_;
        other.r_ = nullptr;
    }
    return *this;
}

int ServerResult::rows() const { return r_ ? PQntuples(r_) : 0; }

bool ServerResult::isNull(int row, int column) const { return PQgetisnull(r_, row, column) != 0; }

std::int64_t ServerResult::integer(int row, int column) const {
    if (PQgetisnull(r_, row, column)) return 0;
    const char* v = PQgetvalue(r_, row, column);
    switch (PQgetlength(r_, row, column)) {
        case 2: {
            std::uint16_t x;
            std::memcpy(&x, v, 2);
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

bool ServerResult::boolean(int row, int column) const {
    return !PQgetisnull(r_, row, column) && PQgetlength(r_, row, column) == 1 &&
           PQgetvalue(r_, row, column)[0] != 0;
}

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

std::int64_t ServerResult::affected() const {
    const char* n = r_ ? PQcmdTuples(r_) : "";
    return *n ? std::strtoll(n, nullptr, 10) : 0;
}

namespace server {

Status statusFromSqlState(const std::string& state) {
    if (state == "23505") return status::DuplicateKey;
    if (state == "55P03" || state == "40001" || state == "40P01") return status::RecordInUse;
    if (state == "53100") return status::DiskFull;
    if (state == "42501" || state == "25006" || state.rfind("28", 0) == 0) {
        return status::AccessDenied;
    }
    if (state == "3D000") return status::DirectoryError;
    return status::IoError;
}

std::string fileSchema(std::int64_t id) { return "kx_f" + std::to_string(id); }

std::string lockTimeoutValue(int ms) { return std::to_string(ms <= 0 ? 1 : ms); }

// ---- The connection

Connection::~Connection() { close(); }

Status Connection::open(const std::string& url, std::string& why) {
    close();
    shownUrl_ = shownLocation(url);
    if (const std::string fault = passwordFault(url); !fault.empty()) {
        why = "cannot connect to the server at " + shownUrl_ + ": " + fault;
        return status::IoError;
    }
    // The URI comes last so that what it says wins over our defaults. A server that
    // vanishes from the network (powered off) is noticed within half a minute, not
    // after the system's TCP timeouts of many minutes.
    const char* keywords[] = {
        "connect_timeout",  "application_name", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
    const char* values[] = {"10", "kestrix", "30", "10", "3", "30000", url.c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    ++roundTrips_;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        // libpq's complaint about an address it cannot read quotes the address, or the
        // part it stumbled on, password and all.
        why = "cannot connect to the server at " + shownUrl_ + ": " +
              withoutSecretsOf(url, firstLine(conn_ ? PQerrorMessage(conn_) : "out of memory"));
        const bool needsPassword = conn_ && PQconnectionNeedsPassword(conn_);
        close();
        return needsPassword ? status::AccessDenied : status::IoError;
    }
    // The server's notices ("... already exists, skipping") are not for the user.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    lost_ = false;
    return status::Success;
}

Status Connection::reset(std::string& why) {
    if (!conn_) return status::IoError;
    PQreset(conn_);
    ++roundTrips_;
    statements_.clear();
    if (PQstatus(conn_) != CONNECTION_OK) {
        why = "cannot connect to the server at " + shownUrl_ +
              " again: " + firstLine(PQerrorMessage(conn_));
        return status::IoError;
    }
    lost_ = false;
    return status::Success;
}

void Connection::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    statements_.clear();
}

bool Connection::closedByServer(std::string& why) {
    if (lost_ || !conn_) return lost_;
    // A session ended by the server gets its last message, then the connection's end:
    // each is read as it is there.
    for (int reads = 0; reads < 4; ++reads) {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) return false;
        if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) break;
    }
    if (PQstatus(conn_) != CONNECTION_BAD) return false;
    lost_ = true;
    why = "the server at " + shownUrl_ +
          " closed the connection: " + firstLine(PQerrorMessage(conn_));
    return true;
}

Status Connection::failure(pg_result* r, const char* what, std::string& why) {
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
    return s;
}

Status Connection::prepared(const std::string& sql, const ServerParams& params, std::string& name,
                            const char* what, std::string& why) {
    if (const auto it = statements_.find(sql); it != statements_.end()) {
        name = it->second;
        return status::Success;
    }
    name = "kx" + std::to_string(statements_.size() + 1);
    PGresult* r = PQprepare(conn_, name.c_str(), sql.c_str(), params.count(), params.types());
    ++roundTrips_;
    const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    Status s = status::Success;
    if (!ok) s = failure(r, what, why);
    PQclear(r);
    if (ok) statements_.emplace(sql, name);
    return s;
}

Status Connection::run(const std::string& sql, const ServerParams& params, ServerResult& out,
                       const char* what, std::string& why) {
    if (!conn_) {
        why = std::string(what) + ": not connected";
        return status::IoError;
    }
    std::string name;
    if (Status s = prepared(sql, params, name, what, why); s != status::Success) return s;
    out = ServerResult(PQexecPrepared(conn_, name.c_str(), params.count(), params.values(),
                                      params.lengths(), params.formats(), 1));
    ++roundTrips_;
    const ExecStatusType st = out.get() ? PQresultStatus(out.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return status::Success;
    return failure(out.get(), what, why);
}

Status Connection::runGuarded(const std::string& sql, const ServerParams& params, ServerResult& out,
                              const char* what, std::string& why) {
    if (!conn_) {
        why = std::string(what) + ": not connected";
        return status::IoError;
    }
    std::string name;
    if (Status s = prepared(sql, params, name, what, why); s != status::Success) return s;
    // The savepoint, the statement and the savepoint's release go in one pipeline: the
    // release is skipped when the statement fails, and the rollback to the savepoint
    // follows then.
    if (PQenterPipelineMode(conn_) != 1) return failure(nullptr, what, why);
    const bool sent =
        PQsendQueryParams(conn_, "SAVEPOINT kx_one", 0, nullptr, nullptr, nullptr, nullptr, 1) &&
        PQsendQueryPrepared(conn_, name.c_str(), params.count(), params.values(), params.lengths(),
                            params.formats(), 1) &&
        PQsendQueryParams(conn_, "RELEASE SAVEPOINT kx_one", 0, nullptr, nullptr, nullptr, nullptr,
                          1) &&
        PQpipelineSync(conn_);
    ++roundTrips_;
    ServerResult results[3];
    int query = 0;
    bool synced = false, lastWasEnd = false;
    while (sent && !synced) {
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
        } else if (query < 3 && !results[query].get()) {
            results[query] = ServerResult(r);
        } else {
            PQclear(r);
        }
    }
    PQexitPipelineMode(conn_);
    const auto good = [](const ServerResult& r) {
        const ExecStatusType st = r.get() ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    };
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
        if (exec("ROLLBACK TO SAVEPOINT kx_one; RELEASE SAVEPOINT kx_one", what, ignored) !=
            status::Success) {
            why += "; and the transaction could not be kept: " + ignored;
        }
        return s;
    }
    out = std::move(results[1]);
    if (!good(results[2])) return failure(results[2].get(), what, why);
    return status::Success;
}

Status Connection::exec(const std::string& sql, const char* what, std::string& why) {
    if (!conn_) {
        why = std::string(what) + ": not connected";
        return status::IoError;
    }
    ServerResult r(PQexec(conn_, sql.c_str()));
    ++roundTrips_;
    const ExecStatusType st = r.get() ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return status::Success;
    return failure(r.get(), what, why);
}

// ---- The description

Status readDescription(Connection& c, const std::string& schema, FileSpec& spec, std::string& why) {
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
        if (number < 0 || number > kMaxKeyNumber) return notOurs("a key number is damaged");
        key.number = static_cast<int>(number);
        key.duplicates = keys.boolean(i, 1);
        key.modifiable = keys.boolean(i, 2);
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
    if (validateSpec(spec, fault) != status::Success) {
        return notOurs("its description is damaged: " + fault);
    }
    return status::Success;
}

}  // namespace server
}  // namespace kx
