// The other workstation for the tests: a second process that holds an
// inventory file the way another program of the suite would, until its standard input
// closes (or it is killed).
//
//   file_holder exclusive FILE                 opens FILE exclusively
//   file_holder writing DICTFOLDER TABLE FILE  keeps a write of TABLE in FILE uncommitted,
//                                              holding the file's write lock
//   file_holder locking FILE                   keeps SQLite's exclusive lock on FILE, as a
//                                              tool working on the database directly can:
//                                              no other process can even read it
//   file_holder sqlwriting FILE commit|rollback
//                                              writes every record of FILE with SQLite
//                                              directly in one transaction (BEGIN
//                                              IMMEDIATE), holding the write lock; once
//                                              its input closes it commits or rolls back,
//                                              prints "committed" or "rolled back" and
//                                              exits 0
//   file_holder opening FILE COUNT normal|readonly
//                                              prints "ready", waits for a line on its
//                                              input, then opens and closes FILE COUNT
//                                              times as fast as it can and prints "opened
//                                              N refused M" and, after a refusal, "first
//                                              <status> <why>"; exits 0
//
// Prints "ready" once the file is held, or "status <n>" (or "sqlite <why>") and exits 1
// when it cannot be.

#include <sqlite3.h>

#include <QString>
#include <cstdlib>
#include <iostream>
#include <string>

#include "engine/engine_start.h"
#include "engine/record_file.h"
#include "recordmgr/vaccess.h"

namespace {

int report(kx::Status s) {
    std::cout << "status " << s << std::endl;
    return 1;
}

int sqliteFailure(sqlite3* db) {
    std::cout << "sqlite " << sqlite3_errmsg(db) << std::endl;
    return 1;
}

int usage() {
    std::cerr << "usage: file_holder exclusive FILE | writing DICTFOLDER TABLE FILE | locking "
                 "FILE | sqlwriting FILE commit|rollback | opening FILE COUNT normal|readonly\n";
    return 2;
}

void holdUntilReleased() {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exclusive" && argc == 3) {
        kx::RecordFile file;
        if (const kx::Status s = file.Open(argv[2], kx::OpenMode::Exclusive);
            s != kx::status::Success) {
            return report(s);
        }
        holdUntilReleased();
        return 0;
    }
    if (mode == "writing" && argc == 5) {
        kx::VAccess table;
        table.setDictionaryPath(QString::fromLocal8Bit(argv[2]));
        table.setTable(QString::fromLocal8Bit(argv[3]));
        table.setFilePath(QString::fromLocal8Bit(argv[4]));
        if (const kx::Status s = table.Open(); s != kx::status::Success) return report(s);
        // A write inside a group holds the write lock until the group is committed,
        // which it never is: the record goes when the process does.
        table.setWriteGrouping(true);
        table.clearBuffer();
        table.setField(QStringLiteral("Item Number"), QStringLiteral("HELD-BY-OTHER"));
        if (const kx::Status s = table.Insert(); s != kx::status::Success) return report(s);
        holdUntilReleased();
        // Gone without committing, as a workstation that is switched off: nothing of
        // the write stays in the file.
        std::_Exit(0);
    }
    if (mode == "locking" && argc == 3) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr,
                         nullptr) != SQLITE_OK) {
            return sqliteFailure(db);
        }
        holdUntilReleased();
        std::_Exit(0);
    }
    if (mode == "sqlwriting" && argc == 4) {
        const std::string end = argv[3];
        if (end != "commit" && end != "rollback") return usage();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            return sqliteFailure(db);
        }
        // A writer of ours may be finishing a group as this one comes.
        sqlite3_busy_timeout(db, 5000);
        // A tool's rewrite of the records: every record's row is written (its version
        // moves on, its bytes stay), so the transaction holds dirty pages, not only the lock.
        if (sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE kx_records SET ver = ver + 1", nullptr,
                         nullptr, nullptr) != SQLITE_OK) {
            return sqliteFailure(db);
        }
        if (sqlite3_changes(db) == 0) {
            std::cout << "sqlite no record to write" << std::endl;
            return 1;
        }
        holdUntilReleased();
        if (sqlite3_exec(db, end == "commit" ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
            return sqliteFailure(db);
        }
        sqlite3_close(db);
        std::cout << (end == "commit" ? "committed" : "rolled back") << std::endl;
        return 0;
    }
    if (mode == "opening" && argc == 5) {
        const long count = std::atol(argv[3]);
        const std::string how = argv[4];
        if (count <= 0 || (how != "normal" && how != "readonly")) return usage();
        std::cout << "ready" << std::endl;
        std::string go;
        if (!std::getline(std::cin, go)) return 1;
        long opened = 0, refused = 0;
        std::string first;
        for (long i = 0; i < count; ++i) {
            kx::RecordFile file;
            const kx::Status s =
                file.Open(argv[2], how == "normal" ? kx::OpenMode::Normal : kx::OpenMode::ReadOnly);
            if (s == kx::status::Success) {
                ++opened;
                (void)file.Close();
            } else if (++refused == 1) {
                first = std::to_string(s) + " " + file.lastError();
            }
        }
        std::cout << "opened " << opened << " refused " << refused << std::endl;
        if (!first.empty()) std::cout << "first " << first << std::endl;
        return 0;
    }
    return usage();
}
