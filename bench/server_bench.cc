// server_bench: the update run on a record file on a PostgreSQL server, against a plain
// SQL UPDATE ... FROM that makes the same changes to a copy of the same records on the
// same server.
//
//   server_bench [--records N] [--lines M] [--terminals T] [--sale-pause US] [--tcp]
//                [--client-reference]
//                (defaults 1,000,000 records, a quarter as many lines, 2 terminals,
//                10,000 us)
//   server_bench --child MODE ...   one side, to profile it (see main)
//
// The server is a private cluster (tests/support/pg_cluster.h: fsync on as a store's
// server runs, unless KX_PG_DURABLE=0; 32 MB of shared buffers) in a database of its own. The data
// is run_bench's: made as a SQLite file, taken up to a server file the engine makes (its records
// read through RecordFile, sent by COPY with the key values the engine stores) and checked sound by
// the engine, then copied on the server by SQL into one file per side, rows and positions as they
// are, each vacuumed and analyzed, so that every side starts from the same rows laid out the same
// way.
//
// The run is the run as the program makes it (runPriceList): the list read and
// digested, the run's row in the change journal, every changed record journalled with
// its write, the run's end, and the report written from the journal to a local CSV
// file, timed apart from the run at its last yield. It reaches the server over its Unix
// socket (--tcp: over TCP on 127.0.0.1, as a machine of the store's network would).
//
// The reference is SQL, over the record bytes as the engine stores them (per file a
// schema kx_f<id>, records(pos, ver, data bytea, k<n> bytea ...)): in one transaction the
// price list is read with the program's reader and copied (COPY) into a temporary table
// holding per line the style's key value, the style's bytes, and each written field's
// new bytes, made once per line with the engine's field codec; one UPDATE ... FROM then
// lays those bytes over the records of the style with overlay(), keeping the current
// cost unless its packed decimal is zero, as the run does. A style named twice takes its
// last line. It reaches the server the way the run does. Both clocks include the side's
// close. Afterwards every record of the run's file must equal the reference's, byte for
// byte. Beside each side's time: its process's CPU and the server's (its processes'
// CPU while the side ran), and the run's statements as the server's statistics count
// them: where the run's time goes.
//
// --client-reference adds a second reference between the two: the same work done as a
// client program does it with plain libpq (a read per style, a write per record, a
// round trip each, one transaction), its records compared too; KX_BENCH_CLIENT adds the
// engine's ways to it one by one (see ClientForms), to tell what each of them costs.
//
// Then the run again, on a third copy, while T point-of-sale terminals (processes of
// their own, over TCP) sell from it as run_bench's do: read a record by key 0, add 1 to
// "Quantity On Hand", Update (autocommit, the table control's own lock wait); on 84
// wait 0.2 to 1 ms and try again, on 80 read it again and sell again; --sale-pause
// microseconds between sales. Their write latency is from a sale's start to its
// successful Update over the sales begun while the run went on. Afterwards every record
// must equal the reference's but for the quantities the sales added.

#include <errno.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/price_list.h"
#include "app/run_session.h"
#include "app/run_settings.h"
#include "bench/bench_common.h"
#include "bench/bench_sales.h"
#include "engine/dictionary.h"
#include "engine/engine_start.h"
#include "engine/field.h"
#include "engine/key_codec.h"
#include "engine/record_file.h"
#include "engine/record_schema.h"
#include "platform/codepage.h"
#include "platform/numtext.h"
#include "recordmgr/vaccess.h"
#include "tests/support/pg_cluster.h"
#include "tools/demo_data.h"

namespace fs = std::filesystem;

namespace {

using namespace kx::bench;

// The files on the server, by name.
constexpr const char* kUploaded = "data/inventory.btr";  // as taken up, kept as it was
constexpr const char* kJournalled = "data/journalled.btr";
constexpr const char* kReference = "data/reference.btr";
constexpr const char* kContended = "data/contended.btr";
constexpr const char* kClient = "data/client.btr";

std::string priceListPath(const std::string& dir) { return dir + "/" + kx::kPriceListName; }
std::string inventoryPath(const std::string& dir) { return dir + "/Data/inventory.btr"; }
std::string reportPath(const std::string& dir, const std::string& side) {
    return dir + "/report-" + side + ".csv";
}

std::string locationOf(const std::string& url, const std::string& name) { return url + "#" + name; }

// --- plain libpq -----------------------------------------------------------------------

struct PgFinish {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgClear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;
using PgResult = std::unique_ptr<PGresult, PgClear>;

PgConn connect(const std::string& url) {
    PgConn c(PQconnectdb(url.c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK) {
        std::fprintf(stderr, "server_bench: connect: %s", PQerrorMessage(c.get()));
        return nullptr;
    }
    return c;
}

// Runs a statement with text parameters, its result in binary; null (the server's
// message on stderr) when it failed.
PgResult query(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PgResult r(PQexecParams(c, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr,
                            nullptr, 1));
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    std::fprintf(stderr, "server_bench: %s\n  %s", sql.substr(0, 200).c_str(), PQerrorMessage(c));
    return nullptr;
}

bool exec(PGconn* c, const std::string& sql) { return query(c, sql) != nullptr; }

std::int64_t bigint(PGresult* r, int row, int column) {
    std::int64_t v = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column));
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

kx::ByteView bytesOf(PGresult* r, int row, int column) {
    return kx::ByteView(reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, column)),
                        std::size_t(PQgetlength(r, row, column)));
}

// Appends a big-endian integer, as COPY's binary form has them.
template <typename Int>
void appendBigEndian(std::string& out, Int v) {
    for (int shift = 8 * int(sizeof v) - 8; shift >= 0; shift -= 8) {
        out += char((std::uint64_t(v) >> shift) & 0xFF);
    }
}

// The schema of the server's file `name` ("kx_f<id>"); empty when there is none.
std::string fileSchema(PGconn* c, const std::string& name) {
    PgResult r = query(c, "SELECT id::int8 FROM kx_catalog.files WHERE name = $1", {name});
    if (!r || PQntuples(r.get()) != 1) {
        std::fprintf(stderr, "server_bench: no file \"%s\" on the server\n", name.c_str());
        return {};
    }
    return "kx_f" + std::to_string(bigint(r.get(), 0, 0));
}

// --- the run, as the program makes it --------------------------------------------------

class BenchHost : public kx::RunHost {
public:
    explicit BenchHost(Clock::time_point start) : lastYield_(start) {}
    bool retailPriceChecked() const override { return true; }
    bool cancelRequested() const override { return false; }
    void setCaption(const QString& caption) override { caption_ = caption; }
    LockAnswer tableLocked(kx::Operation) override { return LockAnswer::WaitAgain; }
    void tableUnlocked(kx::Operation) override {}
    void progressed(double, std::int32_t) override { lastYield_ = Clock::now(); }

    // The run's last yield (every record before it written and committed).
    Clock::time_point lastYield() const { return lastYield_; }

private:
    QString caption_;
    Clock::time_point lastYield_;
};

bool openInventory(kx::VAccess& inventory, const std::string& dir, const std::string& location) {
    inventory.setDictionaryPath(QString::fromStdString(dir + "/"));
    inventory.setTable(QStringLiteral("Inventory"));
    inventory.setFilePath(QString::fromStdString(location));
    if (inventory.Open() == kx::status::Success) return true;
    std::fprintf(stderr, "%s: %s\n", location.c_str(), qPrintable(inventory.lastError()));
    return false;
}

// --child journal DIR LOCATION SIDE: the run with its journal and its report (into
// DIR/report-SIDE.csv). Prints "UPDATED SECONDS START_NS END_NS REPORT_SECONDS COMMITS":
// SECONDS all of it, close included; REPORT_SECONDS the part after the run's last yield;
// COMMITS the run's own groups.
int journalChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string dir = argv[3];
    kx::VAccess inventory;
    if (!openInventory(inventory, dir, argv[4])) return 1;
    const auto t0 = Clock::now();
    const long long startNs = monotonicNs();
    BenchHost host(t0);
    kx::RunRequest request;
    request.priceList = priceListPath(dir);
    request.dataFolder = QString::fromStdString(dir + "/Data/");
    request.lockWaitMs = 10'000;
    // The program's default, or KX_BENCH_COMMIT_MS to try others.
    const char* interval = std::getenv("KX_BENCH_COMMIT_MS");
    request.commitIntervalMs = interval ? std::atoi(interval) : kx::kDefaultCommitIntervalMs;
    // The list stands still from its making: a settle wait would be idle time.
    request.settle = kx::SettleTimes{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    const kx::RunSummary summary = kx::runPriceList(
        inventory, host, request, QString::fromStdString(reportPath(dir, argv[5])));
    const double reportSeconds = secondsSince(host.lastYield());
    (void)inventory.Close();  // the run committed its writes
    const double seconds = secondsSince(t0);
    const long long endNs = monotonicNs();
    if (summary.outcome.end != kx::RunOutcome::End::Completed) {
        std::fprintf(stderr, "run: did not complete: %s%s\n", summary.outcome.readError.c_str(),
                     qPrintable(summary.outcome.writeError));
        return 1;
    }
    if (summary.journalRun == 0 || !summary.reportError.isEmpty()) {
        std::fprintf(stderr, "run: no journal or no report: %s\n", qPrintable(summary.reportError));
        return 1;
    }
    std::printf("%d %.6f %lld %lld %.6f %lld\n", summary.outcome.updateCount, seconds, startNs,
                endNs, reportSeconds, static_cast<long long>(summary.outcome.commits));
    return 0;
}

// --- a point-of-sale terminal beside the run -------------------------------------------

// --child terminal DIR LOCATION SEED LINES PAUSE_US OUT: says "ready WAIT_MS" once its
// table is open and its keys picked, sells until SIGTERM, then writes every sale to OUT
// as "START_NS LATENCY_NS BUSY CONFLICTS".
int terminalChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = onTerminalStop;
    sigaction(SIGTERM, &sa, nullptr);
    std::mt19937 rng(std::uint32_t(std::strtoul(argv[5], nullptr, 10)));
    const long lines = std::max(1L, std::atol(argv[6]));
    const int pauseUs = std::atoi(argv[7]);

    kx::VAccess inventory;
    if (!openInventory(inventory, argv[3], argv[4])) return 1;
    return sellUntilStopped(inventory, lines, pauseUs, rng, argv[8]);
}

// --- the references ------------------------------------------------------------------

// The inventory's fields that the references read and write, from the dictionary.
struct Layout {
    kx::Dictionary dictionary;
    const kx::TableDef* table = nullptr;
    const kx::FieldDef* style = nullptr;
    const kx::KeyDef* styleKey = nullptr;  // key 7, the run's
    // The fields the run writes (retail option on).
    const kx::FieldDef* replacement = nullptr;
    const kx::FieldDef* current = nullptr;
    const kx::FieldDef* resale = nullptr;
    const kx::FieldDef* msrp = nullptr;
};

// False (on stderr) when the dictionary is not the one this benchmark knows: the SQL
// reference counts on the written fields being packed decimal or float outside every
// key.
bool loadLayout(const std::string& dir, Layout& layout) {
    if (auto fault = kx::loadDictionary(dir + "/" + kx::kDictionaryFileName, layout.dictionary)) {
        std::fprintf(stderr, "reference: %s\n", fault->message().c_str());
        return false;
    }
    const kx::TableDef* table = layout.table = layout.dictionary.findTable("Inventory");
    if (!table) return false;
    layout.style = table->findField("Style");
    for (const kx::KeyDef& k : table->spec.keys) {
        if (k.number == 7) layout.styleKey = &k;
    }
    const std::pair<const char*, const kx::FieldDef**> written[] = {
        {"Replacement Cost", &layout.replacement},
        {"Current Cost", &layout.current},
        {"Resale Price", &layout.resale},
        {"MSRP", &layout.msrp}};
    for (const auto& [name, def] : written) {
        *def = table->findField(name);
        if (!*def) {
            std::fprintf(stderr, "reference: the inventory has no field \"%s\"\n", name);
            return false;
        }
        for (const kx::KeyDef& k : table->spec.keys) {
            for (const kx::KeySegment& seg : k.segments) {
                if (seg.position - 1 < (*def)->offset + (*def)->size &&
                    (*def)->offset < seg.position - 1 + seg.length) {
                    std::fprintf(stderr, "reference: key %d covers \"%s\"\n", k.number, name);
                    return false;
                }
            }
        }
    }
    if (!layout.style || !layout.styleKey ||
        (layout.current->type != kx::FieldType::Money &&
         layout.current->type != kx::FieldType::Decimal)) {
        std::fprintf(stderr, "reference: not the inventory this benchmark knows\n");
        return false;
    }
    return true;
}

// The style's bytes as stored, and its key value along key 7; false when the style is
// longer than the field (it then never equals a stored one).
bool styleKeyOf(const Layout& layout, const std::string& style, std::string& bytes,
                std::vector<std::uint8_t>& image, kx::Bytes& key) {
    bytes = kx::CodePage::system().encode(style);
    if (bytes.size() > std::size_t(layout.style->size)) return false;
    bytes.resize(std::size_t(layout.style->size), ' ');
    std::memcpy(image.data() + layout.style->offset, bytes.data(), bytes.size());
    kx::encodeKey(*layout.styleKey, image, key);
    return true;
}

// "\\x0a1b..." for a bytea in COPY's text form.
void appendCopyBytes(std::string& line, const std::uint8_t* bytes, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    line += "\\\\x";
    for (std::size_t i = 0; i < size; ++i) {
        line += hex[bytes[i] >> 4];
        line += hex[bytes[i] & 15];
    }
}

// The field's bytes after `text` is written into it, or \N (NULL: the field stays) when
// the field refuses the text, as setField leaves the record then.
void appendFieldBytes(std::string& line, const kx::FieldDef& field, const std::string& text,
                      std::vector<std::uint8_t>& scratch, const kx::CodePage& cp) {
    if (!kx::writeField(field, text, scratch, cp)) {
        line += "\\N";
        return;
    }
    appendCopyBytes(line, scratch.data() + field.offset, std::size_t(field.size));
}

// substr() of a field of r.data (SQL counts from 1).
std::string fieldBytes(const kx::FieldDef& f) {
    return "substr(r.data, " + std::to_string(f.offset + 1) + ", " + std::to_string(f.size) + ")";
}

// True in SQL when the packed decimal field holds zero as the run reads it: every digit
// 0 with any sign nibble (A to F), or all its bytes zero.
std::string packedZero(const kx::FieldDef& f) {
    std::string zeros = "'\\x";
    for (int i = 0; i + 1 < f.size; ++i) zeros += "00";
    zeros += "'::bytea";
    const std::string head = f.size > 1 ? "substr(r.data, " + std::to_string(f.offset + 1) + ", " +
                                              std::to_string(f.size - 1) + ") = " + zeros + " AND "
                                        : "";
    return "(" + head + "get_byte(r.data, " + std::to_string(f.offset + f.size - 1) +
           ") IN (0, 10, 11, 12, 13, 14, 15))";
}

// overlay(DATA placing VALUE from the field's start for its size).
std::string overlayField(const std::string& data, const kx::FieldDef& f, const std::string& value) {
    return "overlay(" + data + " placing " + value + " from " + std::to_string(f.offset + 1) +
           " for " + std::to_string(f.size) + ")";
}

// --child reference DIR URL NAME: the price list into the file NAME on the server at URL
// by SQL. Prints "UPDATED SECONDS".
int referenceChild(const std::string& dir, const std::string& url, const std::string& name) {
    Layout layout;
    if (!loadLayout(dir, layout)) return 1;
    const kx::TableDef* table = layout.table;

    PgConn c = connect(url);
    if (!c) return 1;
    const std::string schema = fileSchema(c.get(), name);
    if (schema.empty()) return 1;

    const auto t0 = Clock::now();
    std::string why;
    auto file = kx::FileSource::open(priceListPath(dir), why);
    if (!file) {
        std::fprintf(stderr, "reference: %s\n", why.c_str());
        return 1;
    }
    if (!exec(c.get(), "BEGIN") ||
        !exec(c.get(),
              "CREATE TEMP TABLE prices (line int8, k7 bytea, style bytea, replacement bytea, "
              "current bytea, resale bytea, msrp bytea) ON COMMIT DROP")) {
        return 1;
    }
    if (PgResult r(PQexec(c.get(), "COPY prices FROM STDIN"));
        PQresultStatus(r.get()) != PGRES_COPY_IN) {
        std::fprintf(stderr, "reference: COPY: %s", PQerrorMessage(c.get()));
        return 1;
    }
    // COPY's rows, a line per price line, sent in pieces of about a megabyte.
    kx::PriceListReader prices(*file);
    kx::PriceRecord price;
    std::vector<std::uint8_t> image(std::size_t(table->spec.recordLength), ' ');
    std::vector<std::uint8_t> scratch(image.size(), 0);
    kx::Bytes key;
    std::string bytes;
    const kx::CodePage& cp = kx::CodePage::system();
    std::string rows;
    long long line = 0;
    bool sent = true;
    while (sent && prices.next(price) == kx::PriceListReader::Result::Record) {
        ++line;
        if (!styleKeyOf(layout, price.Style, bytes, image, key)) continue;
        rows += std::to_string(line);
        rows += '\t';
        appendCopyBytes(rows, key.data(), key.size());
        rows += '\t';
        appendCopyBytes(rows, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // A cost of 0 leaves both costs as they are.
        const std::string cost = kx::singleText(price.Cost).toStdString();
        for (const kx::FieldDef* f : {layout.replacement, layout.current}) {
            rows += '\t';
            if (price.Cost != 0) {
                appendFieldBytes(rows, *f, cost, scratch, cp);
            } else {
                rows += "\\N";
            }
        }
        const std::string retail = kx::singleText(price.Retail).toStdString();
        for (const kx::FieldDef* f : {layout.resale, layout.msrp}) {
            rows += '\t';
            appendFieldBytes(rows, *f, retail, scratch, cp);
        }
        rows += '\n';
        if (rows.size() >= (1 << 20)) {
            sent = PQputCopyData(c.get(), rows.data(), int(rows.size())) == 1;
            rows.clear();
        }
    }
    if (sent && !rows.empty()) sent = PQputCopyData(c.get(), rows.data(), int(rows.size())) == 1;
    if (PQputCopyEnd(c.get(), sent ? nullptr : "not sent") != 1) sent = false;
    for (PgResult r(PQgetResult(c.get())); r; r.reset(PQgetResult(c.get()))) {
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) sent = false;
    }
    if (!sent) {
        std::fprintf(stderr, "reference: COPY: %s", PQerrorMessage(c.get()));
        return 1;
    }
    if (!exec(c.get(), "ANALYZE prices")) return 1;

    // Each field the line gives is laid over the record's; the current cost only where
    // it reads as zero.
    const kx::FieldDef &replacement = *layout.replacement, &current = *layout.current,
                       &resale = *layout.resale, &msrp = *layout.msrp;
    std::string data = "r.data";
    data =
        overlayField(data, replacement, "coalesce(p.replacement, " + fieldBytes(replacement) + ")");
    data = overlayField(data, current,
                        "CASE WHEN p.current IS NOT NULL AND " + packedZero(current) +
                            " THEN p.current ELSE " + fieldBytes(current) + " END");
    data = overlayField(data, resale, "coalesce(p.resale, " + fieldBytes(resale) + ")");
    data = overlayField(data, msrp, "coalesce(p.msrp, " + fieldBytes(msrp) + ")");
    const std::string update =
        "UPDATE " + schema + ".records AS r SET ver = r.ver + 1, data = " + data +
        " FROM (SELECT DISTINCT ON (k7) * FROM prices ORDER BY k7, line DESC) AS p"
        " WHERE r.k7 = p.k7 AND " +
        fieldBytes(*layout.style) + " = p.style";
    PgResult updated = query(c.get(), update);
    if (!updated) return 1;
    const long changed = std::atol(PQcmdTuples(updated.get()));
    if (!exec(c.get(), "COMMIT")) return 1;
    c.reset();
    const double seconds = secondsSince(t0);
    std::printf("%ld %.6f\n", changed, seconds);
    return 0;
}

// The ways of the engine (engine/server_file.h) that the client reference can take on
// one by one, named in KX_BENCH_CLIENT (comma-separated; "engine" for all of them), to
// tell what each costs: "lock" reads a style's records FOR UPDATE; "savepoints" wraps
// every statement after a transaction's first in SAVEPOINT and RELEASE, sent in one
// pipeline; "keys" sets every key column with the record and checks its version;
// "journal" writes the change journal's row in the same statement (under run -1, as it
// has no run of its own, and the whole record as "after", where the engine keeps the
// changed ranges); "groups" commits once 5 ms
// have passed, as the run's grouped writes do.
struct ClientForms {
    bool lock = false, savepoints = false, keys = false, journal = false, groups = false;

    static ClientForms fromEnvironment() {
        ClientForms f;
        const char* given = std::getenv("KX_BENCH_CLIENT");
        const std::string words = given ? given : "";
        const auto has = [&](const char* word) {
            return ("," + words + ",").find("," + std::string(word) + ",") != std::string::npos ||
                   ("," + words + ",").find(",engine,") != std::string::npos;
        };
        f.lock = has("lock");
        f.savepoints = has("savepoints");
        f.keys = has("keys");
        f.journal = has("journal");
        f.groups = has("groups");
        return f;
    }
};

// Values bound to a prepared statement, all in binary.
struct Bound {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::deque<std::string> owned;  // the integers' bytes, which stay where they are

    void bytes(const void* data, std::size_t size) {
        values.push_back(static_cast<const char*>(data));
        lengths.push_back(int(size));
        formats.push_back(1);
    }
    void int8(std::int64_t v) {
        std::string b;
        appendBigEndian(b, v);
        owned.push_back(b);
        bytes(owned.back().data(), 8);
    }
};

// --child client DIR URL NAME: the price list into the file NAME on the server at URL
// as a client program does it with plain libpq statements, prepared, in one
// transaction: per price line the style's records read along key 7, each patched here
// with the engine's field codec as the run patches it, and written back by position, a
// round trip per statement (see ClientForms for the engine's ways on top). Prints
// "UPDATED SECONDS".
int clientChild(const std::string& dir, const std::string& url, const std::string& name) {
    Layout layout;
    if (!loadLayout(dir, layout)) return 1;
    const ClientForms forms = ClientForms::fromEnvironment();
    PgConn c = connect(url);
    if (!c) return 1;
    const std::string schema = fileSchema(c.get(), name);
    if (schema.empty()) return 1;
    const auto prepare = [&](const char* statement, const std::string& sql) {
        PgResult r(PQprepare(c.get(), statement, sql.c_str(), 0, nullptr));
        if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
        std::fprintf(stderr, "client: %s: %s", sql.c_str(), PQerrorMessage(c.get()));
        return false;
    };
    const std::vector<kx::KeyDef>& keys = layout.table->spec.keys;
    std::string write = "UPDATE " + schema + ".records SET ver = ver + 1, data = $1";
    int n = 2;
    if (forms.keys) {
        for (const kx::KeyDef& k : keys) {
            write += ", " + kx::keyColumn(k.number) + " = $" + std::to_string(n++);
        }
    }
    write += " WHERE pos = $" + std::to_string(n++);
    if (forms.keys) write += " AND ver = $" + std::to_string(n++);
    if (forms.journal) {
        write = "WITH u AS (" + write + " RETURNING pos) INSERT INTO " + schema +
                ".changes (run, seq, pos, ref, before, after) SELECT -1, $" + std::to_string(n) +
                ", pos, 0, $" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) + " FROM u";
    }
    if (!prepare("style", "SELECT pos, ver, data FROM " + schema +
                              ".records WHERE k7 = $1 ORDER BY pos" +
                              (forms.lock ? " LIMIT 256 FOR UPDATE" : "")) ||
        !prepare("write", write)) {
        return 1;
    }

    bool worked = false;  // a statement has run in the transaction
    auto groupStart = Clock::now();
    // Runs a prepared statement, in a savepoint of its own once the transaction has
    // done something when `savepoints`; its result, or null (on stderr).
    const auto run = [&](const char* statement, const Bound& p) -> PgResult {
        const int count = int(p.values.size());
        if (!forms.savepoints || !worked) {
            worked = true;
            PgResult r(PQexecPrepared(c.get(), statement, count, p.values.data(), p.lengths.data(),
                                      p.formats.data(), 1));
            const ExecStatusType st = PQresultStatus(r.get());
            if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
            std::fprintf(stderr, "client: %s: %s", statement, PQerrorMessage(c.get()));
            return nullptr;
        }
        PQenterPipelineMode(c.get());
        PQsendQueryParams(c.get(), "SAVEPOINT kx_one", 0, nullptr, nullptr, nullptr, nullptr, 1);
        PQsendQueryPrepared(c.get(), statement, count, p.values.data(), p.lengths.data(),
                            p.formats.data(), 1);
        PQsendQueryParams(c.get(), "RELEASE SAVEPOINT kx_one", 0, nullptr, nullptr, nullptr,
                          nullptr, 1);
        PQpipelineSync(c.get());
        PgResult wanted;
        bool good = true;
        for (int query = 0; query < 3; ++query) {
            for (PgResult r(PQgetResult(c.get())); r; r.reset(PQgetResult(c.get()))) {
                const ExecStatusType st = PQresultStatus(r.get());
                if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) good = false;
                if (query == 1) wanted = std::move(r);
            }
        }
        PgResult sync(PQgetResult(c.get()));
        good = good && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
        PQexitPipelineMode(c.get());
        if (good) return wanted;
        std::fprintf(stderr, "client: %s: %s", statement, PQerrorMessage(c.get()));
        return nullptr;
    };

    const auto t0 = Clock::now();
    std::string why;
    auto file = kx::FileSource::open(priceListPath(dir), why);
    if (!file) {
        std::fprintf(stderr, "client: %s\n", why.c_str());
        return 1;
    }
    if (!exec(c.get(), "BEGIN")) return 1;
    kx::PriceListReader prices(*file);
    kx::PriceRecord price;
    std::vector<std::uint8_t> image(std::size_t(layout.table->spec.recordLength), ' ');
    std::vector<std::uint8_t> record;
    std::vector<kx::Bytes> keyValues(keys.size());
    kx::Bytes key;
    std::string bytes;
    const kx::CodePage& cp = kx::CodePage::system();
    const auto styleAt = std::size_t(layout.style->offset);
    long changed = 0;
    std::int64_t seq = 0;
    while (prices.next(price) == kx::PriceListReader::Result::Record) {
        if (forms.groups && Clock::now() - groupStart >= std::chrono::milliseconds(5)) {
            if (!exec(c.get(), "COMMIT") || !exec(c.get(), "BEGIN")) return 1;
            worked = false;
            groupStart = Clock::now();
        }
        if (!styleKeyOf(layout, price.Style, bytes, image, key)) continue;
        Bound read;
        read.bytes(key.data(), key.size());
        const PgResult found = run("style", read);
        if (!found) return 1;
        const std::string cost = kx::singleText(price.Cost).toStdString();
        const std::string retail = kx::singleText(price.Retail).toStdString();
        for (int i = 0; i < PQntuples(found.get()); ++i) {
            const kx::ByteView data = bytesOf(found.get(), i, 2);
            if (data.size() < styleAt + bytes.size() ||
                std::memcmp(data.data() + styleAt, bytes.data(), bytes.size()) != 0) {
                continue;
            }
            record.assign(data.begin(), data.end());
            if (price.Cost != 0) {
                kx::writeField(*layout.replacement, cost, record, cp);
                std::int64_t current = 1;
                if (kx::parseScaled(kx::readField(*layout.current, record, cp),
                                    layout.current->decimals, current) &&
                    current == 0) {
                    kx::writeField(*layout.current, cost, record, cp);
                }
            }
            kx::writeField(*layout.resale, retail, record, cp);
            kx::writeField(*layout.msrp, retail, record, cp);
            Bound w;
            w.bytes(record.data(), record.size());
            if (forms.keys) {
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    kx::encodeKey(keys[k], record, keyValues[k]);
                    w.bytes(keyValues[k].data(), keyValues[k].size());
                }
            }
            w.bytes(PQgetvalue(found.get(), i, 0), 8);  // pos, as the server sent it
            if (forms.keys) w.bytes(PQgetvalue(found.get(), i, 1), 8);  // ver
            if (forms.journal) {
                w.int8(++seq);
                w.bytes(data.data(), data.size());
                w.bytes(record.data(), record.size());
            }
            if (!run("write", w)) return 1;
            ++changed;
        }
    }
    if (!exec(c.get(), "COMMIT")) return 1;
    c.reset();
    const double seconds = secondsSince(t0);
    std::printf("%ld %.6f\n", changed, seconds);
    return 0;
}

// --- the driver ------------------------------------------------------------------------

struct ChildResult {
    bool ok = false;
    long updated = 0;
    double seconds = 0;
    double peakMegabytes = 0;
    long long startNs = 0, endNs = 0;  // the run's span
    double reportSeconds = 0;          // within `seconds`
    long long commits = 0;             // the run's own groups
    double cpuSeconds = 0;             // the child's own, user and system
    double serverCpuSeconds = 0;       // the server's processes' while the child ran
    double runSeconds() const { return seconds - reportSeconds; }
};

// From /proc/PID/stat: the parent, and the user, system, waited-for children's user and
// system times in clock ticks. False when the process is gone.
bool procStat(const std::string& pid, long& ppid, long long ticks[4]) {
    FILE* in = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
    if (!in) return false;
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, in);
    std::fclose(in);
    text[n] = '\0';
    const char* after = std::strrchr(text, ')');  // the command may hold blanks
    return after &&
           std::sscanf(after + 2, "%*c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld",
                       &ppid, &ticks[0], &ticks[1], &ticks[2], &ticks[3]) == 5;
}

// The postmaster's children now.
std::vector<pid_t> serverChildren(pid_t postmaster) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        long ppid = 0;
        long long ticks[4];
        if (procStat(name, ppid, ticks) && ppid == postmaster) {
            children.push_back(pid_t(std::atol(name.c_str())));
        }
    }
    std::sort(children.begin(), children.end());
    return children;
}

// Waits (up to two seconds) until every child the postmaster has now and did not have
// in `before` has ended and been reaped: a backend ends after its client has gone, and
// its CPU time is the postmaster's to count only then.
void awaitSessionsEnded(pid_t postmaster, const std::vector<pid_t>& before) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (postmaster > 0 && Clock::now() < deadline) {
        const std::vector<pid_t> now = serverChildren(postmaster);
        if (std::includes(before.begin(), before.end(), now.begin(), now.end())) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// CPU seconds of the server's processes so far: the postmaster's own and its ended
// children's (backends are reaped as their sessions end), and those still running.
double serverCpuSeconds(pid_t postmaster) {
    if (postmaster <= 0) return 0;
    long ppid = 0;
    long long ticks[4] = {};
    if (!procStat(std::to_string(postmaster), ppid, ticks)) return 0;
    long long total = ticks[0] + ticks[1] + ticks[2] + ticks[3];
    for (const pid_t child : serverChildren(postmaster)) {
        long long own[4] = {};
        if (procStat(std::to_string(child), ppid, own)) total += own[0] + own[1];
    }
    return double(total) / double(sysconf(_SC_CLK_TCK));
}

pid_t serverPid = -1;  // the postmaster, for the figures of the server's CPU

ChildResult runInChild(const char* self, const std::vector<std::string>& args) {
    ChildResult result;
    int out = -1;
    const std::vector<pid_t> childrenBefore = serverChildren(serverPid);
    const double serverBefore = serverCpuSeconds(serverPid);
    const pid_t pid = startChild(self, args, out);
    if (pid < 0) return result;
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
    close(out);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.ok =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(text.c_str(), "%ld %lf %lld %lld %lf %lld", &result.updated, &result.seconds,
                    &result.startNs, &result.endNs, &result.reportSeconds, &result.commits) >= 2;
    result.peakMegabytes = double(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    const auto secondsOf = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    result.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    awaitSessionsEnded(serverPid, childrenBefore);
    result.serverCpuSeconds = serverCpuSeconds(serverPid) - serverBefore;
    if (!result.ok) std::fprintf(stderr, "server_bench: --child %s failed\n", args[0].c_str());
    return result;
}

// The server's side of the benchmark: its database, the files' locations.
struct Server {
    std::string database;
    std::string runUrl;       // the run's and the reference's way in
    std::string terminalUrl;  // the terminals': TCP
    std::string socketUrl;    // the driver's own
};

// Copies the server file `from` into a new file `to` on the same server: made through
// the engine (its schema and description), its rows and positions copied by SQL.
bool copyOnServer(PGconn* c, const Server& server, const std::string& from, const std::string& to) {
    kx::RecordFile source;
    if (source.Open(locationOf(server.socketUrl, from), kx::OpenMode::ReadOnly) !=
        kx::status::Success) {
        std::fprintf(stderr, "server_bench: %s: %s\n", from.c_str(), source.lastError().c_str());
        return false;
    }
    const kx::FileSpec spec = source.spec();
    (void)source.Close();  // read only: nothing to lose
    std::string why;
    if (kx::RecordFile::Create(locationOf(server.socketUrl, to), spec, &why) !=
        kx::status::Success) {
        std::fprintf(stderr, "server_bench: %s: %s\n", to.c_str(), why.c_str());
        return false;
    }
    const std::string a = fileSchema(c, from), b = fileSchema(c, to);
    if (a.empty() || b.empty()) return false;
    return exec(c, "INSERT INTO " + b + ".records OVERRIDING SYSTEM VALUE SELECT * FROM " + a +
                       ".records ORDER BY pos") &&
           exec(c, "SELECT setval(pg_get_serial_sequence('" + b +
                       ".records', 'pos'), (SELECT max(pos) FROM " + b + ".records))") &&
           exec(c, "VACUUM (ANALYZE) " + b + ".records");
}

// Records whose bytes differ between two server files, or that only one holds (-1 when
// they cannot be compared).
long differingRecords(PGconn* c, const std::string& a, const std::string& b) {
    const std::string sa = fileSchema(c, a), sb = fileSchema(c, b);
    if (sa.empty() || sb.empty()) return -1;
    PgResult r =
        query(c, "SELECT count(*)::int8 FROM " + sa + ".records AS a FULL JOIN " + sb +
                     ".records AS b ON a.pos = b.pos WHERE a.data IS DISTINCT FROM b.data");
    return r ? long(bigint(r.get(), 0, 0)) : -1;
}

// The contended file against the reference (bench_sales.h's SalesCheck).
SalesCheck checkSales(PGconn* c, const std::string& dir,
                      const std::map<std::string, long>& acknowledged) {
    SalesTally tally(dir, acknowledged);
    if (!tally.ready()) return SalesCheck();
    const std::string sa = fileSchema(c, kContended), sb = fileSchema(c, kReference);
    if (sa.empty() || sb.empty()) return SalesCheck();
    PgResult r =
        query(c, "SELECT a.data, b.data FROM " + sa + ".records AS a FULL JOIN " + sb +
                     ".records AS b ON a.pos = b.pos WHERE a.data IS DISTINCT FROM b.data");
    if (!r) return SalesCheck();
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        if (PQgetisnull(r.get(), i, 0) || PQgetisnull(r.get(), i, 1)) {
            tally.unlike();
        } else {
            tally.pair(bytesOf(r.get(), i, 0), bytesOf(r.get(), i, 1));
        }
    }
    return tally.finish();
}

// The megabytes of a file's table of records and of its change journal, indexes and
// TOAST included.
struct ServerSizes {
    double records = -1, journal = -1;
};

ServerSizes serverSizes(PGconn* c, const std::string& name) {
    ServerSizes sizes;
    const std::string s = fileSchema(c, name);
    if (s.empty()) return sizes;
    PgResult r = query(c, "SELECT pg_total_relation_size('" + s +
                              ".records')::int8, (pg_total_relation_size('" + s +
                              ".changes') + coalesce(pg_total_relation_size(to_regclass('" + s +
                              ".edits')), 0) + pg_total_relation_size('" + s +
                              ".run_notes') + pg_total_relation_size('" + s + ".runs'))::int8");
    if (!r) return sizes;
    sizes.records = double(bigint(r.get(), 0, 0)) / (1024.0 * 1024.0);
    sizes.journal = double(bigint(r.get(), 0, 1)) / (1024.0 * 1024.0);
    return sizes;
}

// What the server's statistics count for one file and the database: the statements
// a side made, told apart by what they did.
struct ServerWork {
    std::int64_t styleReads = 0;  // index scans along key 7
    // Index scans by position: one for each record's write, and one for each record the
    // report reads back as it is now (each value of a "pos = ANY" counts as a scan).
    std::int64_t positionReads = 0;
    std::int64_t updated = 0, hot = 0;  // rows updated, of them without new index entries
    std::int64_t journalRows = 0;       // rows into the change journal (packs) and its notes
    std::int64_t commits = 0;           // in the whole database
};

ServerWork serverWork(PGconn* c, const std::string& name) {
    ServerWork w;
    const std::string schema = fileSchema(c, name);
    if (schema.empty()) return w;
    PgResult r = query(
        c,
        "SELECT (SELECT coalesce(sum(idx_scan), 0) FROM pg_stat_user_indexes WHERE schemaname = $1"
        "   AND indexrelname = 'records_k7')::int8,"
        " (SELECT coalesce(sum(idx_scan), 0) FROM pg_stat_user_indexes WHERE schemaname = $1"
        "   AND relname = 'records' AND indexrelname LIKE '%pkey')::int8,"
        " (SELECT coalesce(sum(n_tup_upd), 0) FROM pg_stat_user_tables WHERE schemaname = $1"
        "   AND relname = 'records')::int8,"
        " (SELECT coalesce(sum(n_tup_hot_upd), 0) FROM pg_stat_user_tables WHERE schemaname = $1"
        "   AND relname = 'records')::int8,"
        " (SELECT coalesce(sum(n_tup_ins), 0) FROM pg_stat_user_tables WHERE schemaname = $1"
        "   AND relname IN ('edits', 'changes', 'run_notes'))::int8,"
        " (SELECT xact_commit FROM pg_stat_database WHERE datname = current_database())::int8",
        {schema});
    if (!r) return w;
    w.styleReads = bigint(r.get(), 0, 0);
    w.positionReads = bigint(r.get(), 0, 1);
    w.updated = bigint(r.get(), 0, 2);
    w.hot = bigint(r.get(), 0, 3);
    w.journalRows = bigint(r.get(), 0, 4);
    w.commits = bigint(r.get(), 0, 5);
    return w;
}

ServerWork operator-(const ServerWork& a, const ServerWork& b) {
    return {a.styleReads - b.styleReads,   a.positionReads - b.positionReads,
            a.updated - b.updated,         a.hot - b.hot,
            a.journalRows - b.journalRows, a.commits - b.commits};
}

struct TerminalFigures : SalesFigures {
    bool ok = false;
    ChildResult run;
    int lockWaitMs = 0;  // the terminals' lock wait (the table control's default)
};

// The run on the contended copy while `terminals` terminals sell from it over TCP.
TerminalFigures runWithTerminals(const char* self, const std::string& dir, const Server& server,
                                 long lines, int terminals, int pauseUs) {
    TerminalFigures figures;
    struct Terminal {
        pid_t pid = -1;
        int out = -1;
        std::string sales;
    };
    std::vector<Terminal> started;
    bool ready = true;
    for (int t = 0; t < terminals && ready; ++t) {
        Terminal terminal;
        terminal.sales = dir + "/sales-" + std::to_string(t) + ".txt";
        terminal.pid = startChild(
            self,
            {"terminal", dir, locationOf(server.terminalUrl, kContended), std::to_string(1 + t),
             std::to_string(lines), std::to_string(pauseUs), terminal.sales},
            terminal.out);
        std::string line;
        ready = terminal.pid > 0 && readLine(terminal.out, line) &&
                std::sscanf(line.c_str(), "ready %d", &figures.lockWaitMs) == 1;
        if (terminal.pid > 0) started.push_back(terminal);
    }
    if (ready) {
        figures.run =
            runInChild(self, {"journal", dir, locationOf(server.runUrl, kContended), "contended"});
    }
    bool ended = true;
    for (Terminal& terminal : started) kill(terminal.pid, SIGTERM);
    for (Terminal& terminal : started) {
        int status = 0;
        waitpid(terminal.pid, &status, 0);
        close(terminal.out);
        ended = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ready || !ended || !figures.run.ok) {
        std::fprintf(stderr, "server_bench: the run beside the terminals failed\n");
        return figures;
    }

    std::vector<std::string> files;
    for (const Terminal& terminal : started) files.push_back(terminal.sales);
    figures.ok = readSales(files, figures.run.startNs, figures.run.endNs, figures);
    return figures;
}

const char* met(bool target) { return target ? "met" : "NOT met"; }

constexpr double kReferenceTarget = 1.5;  // the journalled run against UPDATE ... FROM
constexpr double kSaleP99TargetMs = 10;   // any one terminal's beside the run

void appendCopyField(std::string& out, kx::ByteView bytes) {
    appendBigEndian(out, std::int32_t(bytes.size()));
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The SQLite file's records into the new server file kUploaded: the file made by the
// engine, every record in the order of insertion with its key values as the engine's
// Insert stores them (version 1, the position the server gives), sent by COPY in
// binary: a record at a time through the engine would take a minute at a million.
bool upload(PGconn* c, const Server& server, const std::string& path, std::int64_t& copied) {
    kx::RecordFile source;
    if (source.Open(path, kx::OpenMode::ReadOnly) != kx::status::Success) {
        std::fprintf(stderr, "server_bench: %s: %s\n", path.c_str(), source.lastError().c_str());
        return false;
    }
    const kx::FileSpec spec = source.spec();
    std::string why;
    if (kx::RecordFile::Create(locationOf(server.socketUrl, kUploaded), spec, &why) !=
        kx::status::Success) {
        std::fprintf(stderr, "server_bench: %s: %s\n", kUploaded, why.c_str());
        return false;
    }
    const std::string schema = fileSchema(c, kUploaded);
    if (schema.empty()) return false;
    std::string columns = "ver, data";
    for (const kx::KeyDef& key : spec.keys) columns += ", " + kx::keyColumn(key.number);
    if (PgResult r(PQexec(
            c,
            ("COPY " + schema + ".records (" + columns + ") FROM STDIN (FORMAT binary)").c_str()));
        PQresultStatus(r.get()) != PGRES_COPY_IN) {
        std::fprintf(stderr, "server_bench: COPY: %s", PQerrorMessage(c));
        return false;
    }
    std::string rows("PGCOPY\n\377\r\n\0", 11);
    appendBigEndian(rows, std::int32_t(0));  // flags
    appendBigEndian(rows, std::int32_t(0));  // no header extension
    kx::Bytes key;
    bool sent = true;
    copied = 0;
    for (std::int64_t position = 0; sent;) {
        const kx::Status s = source.StepAfter(position);
        if (s == kx::status::EndOfFile) break;
        if (s != kx::status::Success) {
            std::fprintf(stderr, "server_bench: %s: %s\n", path.c_str(),
                         source.lastError().c_str());
            sent = false;
            break;
        }
        position = source.currentPosition();
        const kx::ByteView record = source.currentRecord();
        appendBigEndian(rows, std::int16_t(2 + spec.keys.size()));
        appendBigEndian(rows, std::int32_t(8));
        appendBigEndian(rows, std::int64_t(1));
        appendCopyField(rows, record);
        for (const kx::KeyDef& k : spec.keys) {
            kx::encodeKey(k, record, key);
            appendCopyField(rows, key);
        }
        ++copied;
        if (rows.size() >= (1 << 20)) {
            sent = PQputCopyData(c, rows.data(), int(rows.size())) == 1;
            rows.clear();
        }
    }
    appendBigEndian(rows, std::int16_t(-1));
    if (sent) sent = PQputCopyData(c, rows.data(), int(rows.size())) == 1;
    if (PQputCopyEnd(c, sent ? nullptr : "not sent") != 1) sent = false;
    for (PgResult r(PQgetResult(c)); r; r.reset(PQgetResult(c))) {
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) sent = false;
    }
    if (!sent) std::fprintf(stderr, "server_bench: COPY: %s", PQerrorMessage(c));
    (void)source.Close();  // read only: nothing to lose
    return sent;
}

// The data made as SQLite, taken up to the server, and a copy there for every side.
struct Options {
    long records = 1'000'000;
    long lines = 0;  // a quarter of the records unless given, as at the full size
    int terminals = 20;
    int pauseUs = 10'000;
    bool tcp = false;
    bool client = false;  // the client reference too
};

bool makeData(const std::string& dir, const Server& server, PGconn* c, const Options& o) {
    kx::BenchDataOptions options;
    options.inventoryRecords = o.records;
    options.priceLines = o.lines;
    std::string error;
    kx::DemoSummary summary;
    auto t0 = Clock::now();
    if (!kx::makeBenchData(dir, options, error, &summary)) {
        std::fprintf(stderr, "server_bench: %s\n", error.c_str());
        return false;
    }
    std::printf("  data: %lld inventory records, %lld price lines, made in %.1f s\n",
                static_cast<long long>(summary.records), static_cast<long long>(summary.priceLines),
                secondsSince(t0));
    t0 = Clock::now();
    std::int64_t copied = 0;
    if (!upload(c, server, inventoryPath(dir), copied)) return false;
    const double uploaded = secondsSince(t0);
    t0 = Clock::now();
    std::string why;
    if (kx::CheckRecordFile(locationOf(server.socketUrl, kUploaded), why) != kx::status::Success) {
        std::fprintf(stderr, "server_bench: the file taken up is not sound: %s\n", why.c_str());
        return false;
    }
    const double checked = secondsSince(t0);
    t0 = Clock::now();
    std::vector<std::string> sides{kJournalled, kReference};
    if (o.client) sides.push_back(kClient);
    if (o.terminals > 0) sides.push_back(kContended);
    for (const std::string& side : sides) {
        if (!copyOnServer(c, server, kUploaded, side)) return false;
    }
    std::printf(
        "  up to the server: %lld records in %.1f s, checked sound in %.1f s; %zu copies there "
        "by SQL in %.1f s\n",
        static_cast<long long>(copied), uploaded, checked, sides.size(), secondsSince(t0));
    return true;
}

int driver(const char* self, const Options& o) {
    const int terminals = o.terminals, pauseUs = o.pauseUs;
    // Each figure as it comes, through a pipe or into a file too: a side takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf(
        "server_bench: the update run on a PostgreSQL server against a plain SQL "
        "UPDATE ... FROM there\n");
    std::string why;
    // A server as a store runs one, unless the caller says otherwise.
    ::setenv("KX_PG_DURABLE", "1", 0);
    auto& cluster = kx::test::PgCluster::shared();
    if (!cluster.available(why)) {
        // As the server tests do: left out only where KX_NO_SERVER=1 says it may be.
        if (cluster.missingAllowed()) {
            std::printf("  left out: no PostgreSQL server is installed (KX_NO_SERVER=1)\n");
            return 0;
        }
        std::fprintf(stderr, "server_bench: no server: %s\n", why.c_str());
        return 1;
    }
    Server server;
    server.database = cluster.freshDatabase();
    if (server.database.empty()) return 1;
    server.socketUrl = cluster.socketUrl(server.database);
    server.terminalUrl = cluster.tcpUrl(server.database);
    server.runUrl = o.tcp ? server.terminalUrl : server.socketUrl;
    serverPid = cluster.serverPid();
    PgConn c = connect(server.socketUrl);
    if (!c) return 1;
    // What the server itself says it runs with, not what it was asked for.
    PgResult settings =
        query(c.get(),
              "SELECT current_setting('fsync'), current_setting('synchronous_commit'),"
              " current_setting('full_page_writes')");
    if (!settings) return 1;
    const auto setting = [&](int column) {
        return std::string(PQgetvalue(settings.get(), 0, column),
                           std::size_t(PQgetlength(settings.get(), 0, column)));
    };
    std::printf(
        "  (four records a style, every fifth style missing; retail option on; a private "
        "cluster, 32 MB shared buffers, the server saying fsync %s, synchronous_commit %s, "
        "full_page_writes %s%s; the run and the reference over %s)\n",
        setting(0).c_str(), setting(1).c_str(), setting(2).c_str(),
        kx::test::PgCluster::durable() ? "" : " (KX_PG_DURABLE=0: not as a store's server runs)",
        o.tcp ? "TCP on 127.0.0.1" : "the Unix socket");

    const fs::path base =
        fs::temp_directory_path() / ("kx-server-bench-" + std::to_string(getpid()));
    const std::string dir = (base / "data").string();
    const auto finish = [&](int rc) {
        fs::remove_all(base);
        return rc;
    };
    if (!makeData(dir, server, c.get(), o)) return finish(1);

    const ServerWork workBefore = serverWork(c.get(), kJournalled);
    const ChildResult run =
        runInChild(self, {"journal", dir, locationOf(server.runUrl, kJournalled), "journalled"});
    const ServerWork work = serverWork(c.get(), kJournalled) - workBefore;
    const ChildResult reference = runInChild(self, {"reference", dir, server.runUrl, kReference});
    if (!run.ok || !reference.ok) return finish(1);

    const double runSeconds = run.runSeconds();
    const long long reportRows = csvRows(reportPath(dir, "journalled"));
    std::printf(
        "  update run (journal):    %ld records updated in %.2f s = %.0f records/s, peak memory "
        "%.1f MB (the list read and digested, the run journalled, its close; no report)\n",
        run.updated, runSeconds, run.updated / runSeconds, run.peakMegabytes);
    std::printf("    with its report:       %.2f s (the report: %lld rows in %.2f s)\n",
                run.seconds, reportRows, run.reportSeconds);
    std::printf(
        "  SQL reference:           %ld records updated in %.2f s = %.0f records/s, peak memory "
        "%.1f MB (the list read and copied in, one UPDATE ... FROM, the commit)\n",
        reference.updated, reference.seconds, reference.updated / reference.seconds,
        reference.peakMegabytes);
    const double ratio = runSeconds / reference.seconds;
    std::printf(
        "  journalled run / reference: %.2fx (target: within %.1fx: %s); with the report %.2fx\n",
        ratio, kReferenceTarget, met(ratio <= kReferenceTarget), run.seconds / reference.seconds);
    std::printf(
        "  CPU: the run's process %.2f s, the server's %.2f s (of the run's %.2f s); the "
        "reference's process %.2f s, the server's %.2f s\n",
        run.cpuSeconds, run.serverCpuSeconds, run.seconds, reference.cpuSeconds,
        reference.serverCpuSeconds);
    std::printf(
        "  the run's statements on the server: %lld reads along key 7, %lld lookups by position "
        "(the writes' and the report's), %lld records updated (%lld of them in place), %lld "
        "rows into the journal, %lld commits in the database (the run's own groups: %lld)\n",
        static_cast<long long>(work.styleReads), static_cast<long long>(work.positionReads),
        static_cast<long long>(work.updated), static_cast<long long>(work.hot),
        static_cast<long long>(work.journalRows), static_cast<long long>(work.commits),
        run.commits);
    const ServerSizes before = serverSizes(c.get(), kUploaded);
    const ServerSizes after = serverSizes(c.get(), kJournalled);
    const ServerSizes referenceAfter = serverSizes(c.get(), kReference);
    std::printf(
        "  on the server: records %.1f MB before; after the run %.1f MB and its journal %.1f MB; "
        "after the reference %.1f MB\n",
        before.records, after.records, after.journal, referenceAfter.records);
    const long differ = differingRecords(c.get(), kJournalled, kReference);
    std::printf("  records whose bytes differ from the reference's after the run: %ld\n", differ);
    bool correct = differ == 0 && run.updated == reference.updated;

    if (o.client) {
        const ChildResult client = runInChild(self, {"client", dir, server.runUrl, kClient});
        if (!client.ok) return finish(1);
        const long clientDiffer = differingRecords(c.get(), kClient, kReference);
        std::printf(
            "  client reference (plain libpq, prepared, one transaction: a read per style, a "
            "write per record; the engine's ways: %s):\n"
            "    %ld records updated in %.2f s = %.0f records/s; the journalled run %.2fx it; "
            "CPU: its process %.2f s, the server's %.2f s; records that differ from the SQL "
            "reference's: %ld\n",
            std::getenv("KX_BENCH_CLIENT") ? std::getenv("KX_BENCH_CLIENT") : "none",
            client.updated, client.seconds, client.updated / client.seconds,
            runSeconds / client.seconds, client.cpuSeconds, client.serverCpuSeconds, clientDiffer);
        correct = correct && clientDiffer == 0 && client.updated == reference.updated;
    }

    if (terminals > 0) {
        const TerminalFigures beside =
            runWithTerminals(self, dir, server, o.lines, terminals, pauseUs);
        if (!beside.ok) return finish(1);
        const SalesCheck check = checkSales(c.get(), dir, beside.acknowledged);
        std::printf(
            "  update run (journal) beside %d terminal%s selling over TCP: %ld records updated "
            "in %.2f s (%.2f s with its report), %.2fx the reference\n",
            terminals, terminals == 1 ? "" : "s", beside.run.updated, beside.run.runSeconds(),
            beside.run.seconds, beside.run.runSeconds() / reference.seconds);
        std::printf(
            "  terminals' sales during the run (each terminal: a sale, %.1f ms pause, the next; "
            "a lock wait of %d ms, then 84):\n"
            "    %ld sales (%.0f a second), %ld got 84, %ld got 80; write latency median %.2f ms, "
            "99th percentile %.2f ms, max %.2f ms\n",
            pauseUs / 1000.0, beside.lockWaitMs, beside.sales, beside.sales / beside.run.seconds,
            beside.busy, beside.conflicts, beside.medianMs, beside.p99Ms, beside.maxMs);
        const double worst = beside.worstTerminalP99Ms();
        std::printf("    each terminal, 99th / longest ms:");
        for (std::size_t t = 0; t < beside.perTerminal.size(); ++t) {
            if (t % 10 == 0) std::printf("\n     ");
            std::printf(" %.1f/%.1f", beside.perTerminal[t].p99Ms, beside.perTerminal[t].maxMs);
        }
        std::printf(
            "\n    the highest of any one terminal: %.2f ms (target at or under %.0f ms: %s)\n",
            worst, kSaleP99TargetMs, met(worst <= kSaleP99TargetMs));
        std::printf(
            "  check: %ld sales acknowledged, the quantities grew by %lld; %lld lost, %lld beyond "
            "them, %ld records unlike the reference's in anything else: %s\n",
            beside.allSales, check.quantityAdded, check.lost, check.extra, check.otherDiffer,
            check.kept() ? "ok" : "FAILED");
        correct = correct && beside.run.updated == reference.updated && check.kept();
    }
    if (!correct) {
        std::fprintf(stderr, "server_bench: the run's records are not the reference's\n");
    }
    return finish(correct ? 0 : 1);
}

}  // namespace

constexpr const char* kUsage =
    "usage: server_bench [--records N] [--lines M] [--terminals T] [--sale-pause US] [--tcp]\n"
    "                    [--client-reference]\n"
    "       server_bench --child MODE ...\n"
    "  Measures the update run on a record file on a private PostgreSQL server (fsync on),\n"
    "  against one UPDATE ... FROM on the same server, at N records (default 1,000,000) and M\n"
    "  price lines (default N / 4), then beside T point-of-sale terminals selling over TCP\n"
    "  (default 20; 0 leaves them out) that pause US microseconds between sales (default\n"
    "  10,000). --tcp: the run over TCP too; --client-reference: a plain libpq program too.\n";

int usageError(const std::string& why) {
    std::fprintf(stderr, "server_bench: %s\n%s", why.c_str(), kUsage);
    return 2;
}

int main(int argc, char** argv) {
    kx::startEngine();
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const char* mode = argv[2];
        // journal DIR LOCATION SIDE
        if (std::strcmp(mode, "journal") == 0 && argc == 6) return journalChild(argc, argv);
        // reference DIR URL NAME
        if (std::strcmp(mode, "reference") == 0 && argc == 6)
            return referenceChild(argv[3], argv[4], argv[5]);
        // client DIR URL NAME
        if (std::strcmp(mode, "client") == 0 && argc == 6)
            return clientChild(argv[3], argv[4], argv[5]);
        // terminal DIR LOCATION SEED LINES PAUSE_US OUT
        if (std::strcmp(mode, "terminal") == 0 && argc == 9) return terminalChild(argc, argv);
        return 2;
    }
    Options o;
    long terminals = o.terminals, pauseUs = o.pauseUs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (a == "--tcp") {
            o.tcp = true;
            continue;
        }
        if (a == "--client-reference") {
            o.client = true;
            continue;
        }
        const std::pair<const char*, long*> valued[] = {{"--records", &o.records},
                                                        {"--lines", &o.lines},
                                                        {"--terminals", &terminals},
                                                        {"--sale-pause", &pauseUs}};
        bool known = false;
        for (const auto& [name, value] : valued) {
            if (a != name) continue;
            known = true;
            if (i + 1 >= argc || !number(argv[++i], a == "--records" ? 1 : 0, *value)) {
                return usageError(a + " takes a whole number");
            }
        }
        if (!known) return usageError("unknown option " + a);
    }
    o.terminals = int(std::min(terminals, 1000L));
    o.pauseUs = int(std::min(pauseUs, 10'000'000L));
    o.records = std::max(1L, o.records);
    if (o.lines <= 0) o.lines = std::max(1L, o.records / 4);
    o.terminals = std::max(0, o.terminals);
    o.pauseUs = std::max(0, o.pauseUs);
    return driver(argv[0], o);
}
