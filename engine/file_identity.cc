#include "engine/file_identity.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kx {
namespace {

constexpr std::size_t kHeaderBytes = 100;
constexpr std::size_t kGenOffset = 60;
constexpr std::size_t kParentOffset = 68;

constexpr std::size_t kJournalHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
constexpr std::uint32_t kJournalMagic = 0x377f0682;  // | 1: checksums of big-endian words
constexpr std::uint32_t kJournalVersion = 3007000;

std::uint32_t bigEndian(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

FileIdentity identityIn(const unsigned char* header) {
    return {bigEndian(header + kGenOffset), bigEndian(header + kParentOffset)};
}

std::uint32_t freshGen(std::uint32_t current) {
    std::uint32_t gen = 0;
    while (gen == 0 || gen == current) {
        if (::getrandom(&gen, sizeof gen, 0) != static_cast<ssize_t>(sizeof gen))
            gen = std::random_device{}();
    }
    return gen;
}

// SQLite's running checksum of the journal: pairs of 32-bit words, in the byte order
// the journal's magic names.
struct Checksum {
    std::uint32_t s1 = 0, s2 = 0;
    bool bigEndianWords = false;
    void add(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::uint32_t a, b;
            if (bigEndianWords) {
                a = bigEndian(p + i);
                b = bigEndian(p + i + 4);
            } else {
                std::memcpy(&a, p + i, 4);
                std::memcpy(&b, p + i + 4, 4);
                a = le32toh(a);
                b = le32toh(b);
            }
            s1 += a + s2;
            s2 += b + s1;
        }
    }
    bool matches(const unsigned char* stored) const {
        return s1 == bigEndian(stored) && s2 == bigEndian(stored + 4);
    }
};

// Reads exactly `n` bytes; 1 when read, 0 at the end of the file (a short read), -1 on
// an error.
int readExactly(int fd, unsigned char* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, into + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        got += static_cast<std::size_t>(r);
    }
    return 1;
}

}  // namespace

// Whether the open write transaction of `db` will make the first commit of a journal:
// every frame of the journal is in the file already (SQLite's wal-index, as its file
// format documents it: mxFrame at offset 16 of the header, nBackfill at 96), so SQLite
// starts the journal over, or writes after frames the file holds. Only then can the
// file's state before the commit be the one the file shows after a kill: while frames
// wait to go in, the file's page 1 stays as that journal's first commit left it or
// later. True where the index cannot be read (no shared memory): a commit too many is
// stamped, never one too few. The write lock keeps mxFrame still, and nBackfill only
// grows: a checkpoint that catches up after the transaction began gives a stamp that is
// not needed, never a missing one.
bool beginsAJournal(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr) {
        return true;
    }
    void volatile* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || region == nullptr) {
        return true;
    }
    const auto* words = static_cast<const volatile std::uint32_t*>(region);
    const std::uint32_t lastFrame = __atomic_load_n(&words[16 / 4], __ATOMIC_ACQUIRE);
    const std::uint32_t backfilled = __atomic_load_n(&words[96 / 4], __ATOMIC_ACQUIRE);
    return backfilled >= lastFrame;
}

Status stampCommit(sqlite3* db, Statement& read, std::string& why, Stamp when) {
    if (when == Stamp::WhenAJournalBegins && !beginsAJournal(db)) return status::Success;
    if (!read && read.prepare(db, "PRAGMA user_version") != SQLITE_OK)
        return sqliteStatus(db, "commit", why);
    if (sqlite3_step(read.get()) != SQLITE_ROW) {
        const Status s = sqliteStatus(db, "commit", why);
        read.reset();
        return s;
    }
    const auto current = static_cast<std::uint32_t>(sqlite3_column_int(read.get(), 0));
    read.reset();
    // The pragmas take their values as signed 32-bit numbers and keep the bits.
    const std::string sql =
        "PRAGMA application_id = " + std::to_string(static_cast<std::int32_t>(current)) +
        "; PRAGMA user_version = " + std::to_string(static_cast<std::int32_t>(freshGen(current)));
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqliteStatus(db, "commit", why);
    return status::Success;
}

Status stampFile(const std::string& path, std::string& why) {
    sqlite3* db = nullptr;
    Status s =
        openConnection(sqliteName(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 0, db, why);
    if (s == status::Success) {
        syncNormally(db);
        Statement read;
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            s = sqliteStatus(db, "stamp", why);
        } else if (s = stampCommit(db, read, why, Stamp::Always); s == status::Success) {
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                s = sqliteStatus(db, "stamp", why);
        }
        if (s != status::Success && !sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // SQLite's close folds the commit into the file and removes the side files.
    if (sqlite3_close(db) != SQLITE_OK && s == status::Success) {
        why = "stamp: the file could not be closed";
        s = status::IoError;
    }
    return s;
}

bool readFileIdentity(const std::string& path, FileIdentity& identity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    unsigned char header[kHeaderBytes];
    const bool read = readExactly(fd, header, sizeof header) == 1;
    ::close(fd);
    if (read) identity = identityIn(header);
    return read;
}

bool readJournalContent(const std::string& path, JournalContent& content, std::string& why) {
    content = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    const auto failed = [&] {
        why = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    };
    unsigned char header[kJournalHeaderBytes];
    int got = readExactly(fd, header, sizeof header);
    if (got < 0) return failed();
    const std::uint32_t magic = got == 1 ? bigEndian(header) : 0;
    const std::uint32_t pageSize = got == 1 ? bigEndian(header + 8) : 0;
    Checksum sum;
    sum.bigEndianWords = (magic & 1) != 0;
    sum.add(header, 24);
    if ((magic & ~1u) != kJournalMagic || bigEndian(header + 4) != kJournalVersion ||
        pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 ||
        !sum.matches(header + 24)) {
        ::close(fd);
        return true;
    }
    std::vector<unsigned char> frame(kFrameHeaderBytes + pageSize);
    std::vector<FileIdentity> uncommitted;  // page 1 in the transaction not yet committed
    std::size_t frames = 0;
    while ((got = readExactly(fd, frame.data(), frame.size())) == 1) {
        const unsigned char* page = frame.data() + kFrameHeaderBytes;
        const std::uint32_t pageNumber = bigEndian(frame.data());
        if (pageNumber == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
        sum.add(frame.data(), 8);
        sum.add(page, pageSize);
        if (!sum.matches(frame.data() + 16)) break;
        ++frames;
        if (pageNumber == 1) uncommitted.push_back(identityIn(page));
        if (bigEndian(frame.data() + 4) != 0) {  // a commit frame: the file's size after it
            content.committedFrames = frames;
            content.firstPages.insert(content.firstPages.end(), uncommitted.begin(),
                                      uncommitted.end());
            uncommitted.clear();
        }
    }
    if (got < 0) return failed();
    ::close(fd);
    return true;
}

}  // namespace kx
