// Runs the update run as the window and the batch run make it (runPriceList: its row in
// the change journal, the run, its end and its report), or the undo of a journalled
// run, on an Inventory file without a window, for tests that kill it or race it from
// other processes.
//
//   crash_run_driver DICTIONARY_FOLDER DATA_FILE PRICE_LIST STORE RETAIL MARKUP [OPTIONS]
//   crash_run_driver DICTIONARY_FOLDER DATA_FILE --undo RUN [OPTIONS]
//
// STORE is the store limit (-1 every store), RETAIL and MARKUP are 0 or 1. --undo RUN
// undoes the journal's run RUN (undoJournalRun) instead of running a price list.
// Options:
//   --progress N      prints "at YIELDS" at every Nth yield to window events (the run
//                     yields once a price record, the undo once a group of records,
//                     each after the writes before it are committed), so that a test
//                     can pick its moment by progress rather than by the clock.
//   --caption-us N    makes every caption change take that many microseconds, as a
//                     window's repaint does; the run changes the caption between
//                     reading a record and writing it back.
//   --yield-us N      makes every yield take that long, as the window's own events do;
//                     it comes after the writes before it are committed, which leaves
//                     other processes room to write.
//   --lock-wait-ms N  the run's wait for the write lock (10 s, as the window's
//                     default); each time it runs out the run waits again, and the end
//                     says how often.
//   --cancel-after N  asks the run to stop once it has yielded N times, as the
//                     window's Cancel does.
//   --report FILE     where the run's report goes (default DATA_FILE.report.csv, beside
//                     the data file rather than in a Reports folder of the suite's;
//                     needed for a DATA_FILE on a server, "postgresql://...#NAME").
//   --hold-at-caption N  at the Nth caption change (between reading a record and
//                     writing it) prints "held" and waits for a line on standard input
//                     before it goes on; --hold-at-yield N the same at the Nth yield.
//   --say-run         prints "run N" at the first yield: N is the journal's run, whose
//                     row is committed by then.
// Prints "ready" once the table is open and the run begins, and at the end
// "done COUNT END" (COUNT the records written, or restored), then "write-failure
// STATUS TEXT" when a write failed, "read-failure TEXT" when the price list could not
// be read, "report-failure TEXT" when the report could not be written, and "locked N"
// when the lock was held beyond the wait N times.
// Exits 0 when the run ended, 2 when it could not begin.

#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "app/run_session.h"
#include "app/update_run.h"
#include "engine/engine_start.h"
#include "engine/record_file.h"
#include "engine/server_location.h"
#include "platform/event_pump.h"
#include "recordmgr/vaccess.h"

namespace {

// Tells the test "held" and waits for a line on standard input, so that the test can
// change the run's world (stop its server) at exactly that point of the run: between
// reading a record and writing it (a caption change), or after a commit and before
// the next price record's first read (a yield).
void holdUntilTold() {
    static const char held[] = "held\n";
    if (::write(STDOUT_FILENO, held, sizeof held - 1) < 0) return;
    std::string line;
    std::getline(std::cin, line);
}

// The window's part without the window. A table locked beyond the run's wait is
// waited for again, as Retry on "Record Locked" does, and counted.
class DriverHost : public kx::RunHost {
public:
    // `yields` counts the run's yields so far; a Cancel comes at `cancelAfter` (-1 never).
    DriverHost(bool retail, int captionMicros, const long& yields, long cancelAfter,
               long holdAtCaption)
        : retail_(retail),
          captionMicros_(captionMicros),
          yields_(yields),
          cancelAfter_(cancelAfter),
          holdAtCaption_(holdAtCaption) {}
    bool retailPriceChecked() const override { return retail_; }
    bool cancelRequested() const override { return cancelAfter_ >= 0 && yields_ >= cancelAfter_; }
    void setCaption(const QString&) override {
        if (captionMicros_ > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(captionMicros_));
        }
        if (++captions_ == holdAtCaption_) holdUntilTold();
    }
    LockAnswer tableLocked(kx::Operation) override {
        ++locked;
        return LockAnswer::WaitAgain;
    }
    void tableUnlocked(kx::Operation) override {}

    int locked = 0;

private:
    bool retail_;
    int captionMicros_;
    const long& yields_;
    long cancelAfter_;
    long holdAtCaption_;
    long captions_ = 0;
};

// Qt's own pump, telling the test how far the run has got.
class ProgressPump : public kx::EventPump {
public:
    // `journal` is the file whose journal run is told at the first yield (null: not told).
    ProgressPump(int every, int micros, const kx::RecordFile* journal, long holdAt)
        : every_(every), micros_(micros), journal_(journal), holdAt_(holdAt) {}
    const long& yields() const { return yields_; }
    void yield() override {
        ++yields_;
        char line[48];
        if (yields_ == 1 && journal_) {
            say(line, std::snprintf(line, sizeof line, "run %lld\n",
                                    static_cast<long long>(journal_->journalRun())));
        }
        if (every_ > 0 && yields_ % every_ == 0) {
            say(line, std::snprintf(line, sizeof line, "at %ld\n", yields_));
        }
        qt_.yield();
        if (micros_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros_));
        if (yields_ == holdAt_) holdUntilTold();
    }
    // Nothing was written since the last yield: served, not counted, as "at YIELDS"
    // promises the lines before it committed.
    void yieldBeforeWriting() override { qt_.yield(); }

private:
    // Unbuffered, so that a kill never swallows a line the test already acts on; once
    // nobody reads them the lines stop.
    void say(const char* line, int size) {
        if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(size)) < 0) {
            every_ = 0;
            journal_ = nullptr;
        }
    }

    int every_;
    int micros_;
    const kx::RecordFile* journal_;
    long holdAt_;
    long yields_ = 0;
    kx::QtEventPump qt_;
};

const char* endName(kx::RunOutcome::End end) {
    switch (end) {
        case kx::RunOutcome::End::Completed:
            return "completed";
        case kx::RunOutcome::End::Cancelled:
            return "cancelled";
        case kx::RunOutcome::End::ReadFailed:
            return "read-failed";
        case kx::RunOutcome::End::WriteFailed:
            return "write-failed";
    }
    return "?";
}

struct Options {
    std::string priceList;
    std::int16_t store = -1;
    bool retail = false;
    bool markup = false;
    long long undo = 0;  // the run to undo; 0 runs the price list
    int progressEvery = 0, captionMicros = 0, yieldMicros = 0, lockWaitMs = 10'000,
        cancelAfter = -1, holdAtCaption = -1, holdAtYield = -1;
    // Each price record committed alone unless asked: the tests that step the run
    // count on it; the kill loop runs the program's grouping.
    int commitMs = 0;
    std::string report;
    bool sayRun = false;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 4) return false;
    int i = 3;
    if (std::string(argv[3]) == "--undo") {
        if (argc < 5) return false;
        o.undo = std::atoll(argv[4]);
        if (o.undo <= 0) return false;
        i = 5;
    } else {
        if (argc < 7) return false;
        o.priceList = argv[3];
        o.store = static_cast<std::int16_t>(std::atoi(argv[4]));
        o.retail = std::atoi(argv[5]) != 0;
        o.markup = std::atoi(argv[6]) != 0;
        i = 7;
    }
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--say-run") {
            o.sayRun = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        int* number = option == "--progress"          ? &o.progressEvery
                      : option == "--caption-us"      ? &o.captionMicros
                      : option == "--yield-us"        ? &o.yieldMicros
                      : option == "--lock-wait-ms"    ? &o.lockWaitMs
                      : option == "--cancel-after"    ? &o.cancelAfter
                      : option == "--commit-ms"       ? &o.commitMs
                      : option == "--hold-at-caption" ? &o.holdAtCaption
                      : option == "--hold-at-yield"   ? &o.holdAtYield
                                                      : nullptr;
        if (number) {
            *number = std::atoi(value);
        } else if (option == "--report") {
            o.report = value;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: crash_run_driver DICTIONARY_FOLDER DATA_FILE "
                     "(PRICE_LIST STORE RETAIL MARKUP | --undo RUN) [--progress N] "
                     "[--caption-us N] [--yield-us N] [--lock-wait-ms N] [--cancel-after N] "
                     "[--commit-ms N] [--hold-at-caption N] [--hold-at-yield N] [--report FILE] "
                     "[--say-run]\n");
        return 2;
    }
    // A file on a server has no folder beside it for the report.
    std::string serverUrl, serverName;
    const bool onServer = kx::splitServerLocation(argv[2], serverUrl, serverName);
    if (onServer && o.report.empty()) {
        std::fprintf(stderr, "crash_run_driver: a file on a server needs --report\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString dataFile = QString::fromLocal8Bit(argv[2]);
    if (o.report.empty()) o.report = std::string(argv[2]) + ".report.csv";

    kx::VAccess inventory;
    ProgressPump pump(o.progressEvery, o.yieldMicros, o.sayRun ? &inventory.recordFile() : nullptr,
                      o.holdAtYield);
    kx::ScopedService usePump(kx::eventPumpService(), pump);
    inventory.setDictionaryPath(QString::fromLocal8Bit(argv[1]));
    inventory.setTable(QStringLiteral("Inventory"));
    inventory.setFilePath(dataFile);
    if (const auto s = inventory.Open(); s != kx::status::Success) {
        std::fprintf(stderr, "crash_run_driver: open gave %d: %s\n", s,
                     inventory.lastError().toLocal8Bit().constData());
        return 2;
    }
    DriverHost host(o.retail, o.captionMicros, pump.yields(), o.cancelAfter, o.holdAtCaption);
    const QString dataFolder =
        onServer ? QString::fromStdString(serverUrl) : QFileInfo(dataFile).absolutePath();
    const QString report = QString::fromLocal8Bit(o.report.c_str());

    std::printf("ready\n");
    std::fflush(stdout);
    kx::RunSummary summary;
    if (o.undo > 0) {
        summary = kx::undoJournalRun(inventory, host, o.undo, false, nullptr, dataFolder, report);
    } else {
        kx::RunRequest request;
        request.priceList = o.priceList;
        request.dataFolder = dataFolder;
        request.storeLimit = o.store;
        request.markupMode = o.markup;
        request.lockWaitMs = o.lockWaitMs;
        request.commitIntervalMs = o.commitMs;
        // The tests write their lists just before; waiting for a still list has tests
        // of its own.
        request.settle = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        summary = kx::runPriceList(inventory, host, request, report);
    }
    (void)inventory.Close();  // the run committed its writes

    const kx::RunOutcome& outcome = summary.outcome;
    std::printf("done %d %s\n", outcome.updateCount, endName(outcome.end));
    if (outcome.end == kx::RunOutcome::End::WriteFailed) {
        std::printf("write-failure %d %s\n", outcome.writeStatus,
                    outcome.writeError.toLocal8Bit().constData());
    }
    if (outcome.end == kx::RunOutcome::End::ReadFailed) {
        std::printf("read-failure %s\n", outcome.readError.c_str());
    }
    if (!summary.reportError.isEmpty()) {
        std::printf("report-failure %s\n", summary.reportError.toLocal8Bit().constData());
    }
    if (host.locked > 0) std::printf("locked %d\n", host.locked);
    return 0;
}
