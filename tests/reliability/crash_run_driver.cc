// Runs the update run (the app's own run code, with Qt's event pump) on an Inventory
// file without a window, for tests that kill it or race it from other processes.
//
//   crash_run_driver DICTIONARY_FOLDER DATA_FILE PRICE_LIST STORE RETAIL MARKUP
//                    [--progress N] [--caption-us N] [--yield-us N] [--lock-wait-ms N]
//                    [--cancel-after N]
//
// STORE is the store limit (-1 every store), RETAIL and MARKUP are 0 or 1.
// --progress N prints "at YIELDS" at every Nth yield to window events (one a price
// record, after the writes before it are committed), so that a test can pick its
// moment by progress rather than by the clock. --caption-us N makes every caption
// change take that many microseconds, as a window's repaint does; the run changes
// the caption between reading a record and writing it back. --yield-us N makes every
// yield take that long, as the window's own events do; it comes after the writes
// before it are committed, which leaves other processes room to write.
// --lock-wait-ms N is the run's wait for the write lock (10 s, as the window's
// default); each time it runs out the run waits again, and the end says how often.
// --cancel-after N asks the run to stop once it has yielded N times, as the window's
// Cancel does.
// Prints "ready" once the table is open and the run begins, and at the end
// "done COUNT END" (COUNT the records written), then "write-failure STATUS TEXT"
// when a write failed, and "locked N" when the lock was held beyond the wait N times.
// Exits 0 when the run ended, 2 when it could not begin.

#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/price_list.h"
#include "app/update_run.h"
#include "platform/event_pump.h"
#include "recordmgr/vaccess.h"

namespace {

// The window's part without the window. A table locked beyond the run's wait is
// waited for again, as Retry on "Record Locked" does, and counted.
class DriverHost : public kx::RunHost {
public:
    // `yields` counts the run's yields so far; a Cancel comes at `cancelAfter` (-1 never).
    DriverHost(bool retail, int captionMicros, const long& yields, long cancelAfter)
        : retail_(retail),
          captionMicros_(captionMicros),
          yields_(yields),
          cancelAfter_(cancelAfter) {}
    bool retailPriceChecked() const override { return retail_; }
    bool cancelRequested() const override { return cancelAfter_ >= 0 && yields_ >= cancelAfter_; }
    void setCaption(const QString&) override {
        if (captionMicros_ > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(captionMicros_));
        }
    }
    LockAnswer tableLocked(std::int16_t) override {
        ++locked;
        return LockAnswer::WaitAgain;
    }
    void tableUnlocked(std::int16_t) override {}

    int locked = 0;

private:
    bool retail_;
    int captionMicros_;
    const long& yields_;
    long cancelAfter_;
};

// Qt's own pump, telling the test how far the run has got.
class ProgressPump : public kx::EventPump {
public:
    ProgressPump(int every, int micros) : every_(every), micros_(micros) {}
    const long& yields() const { return yields_; }
    void yield() override {
        ++yields_;
        if (every_ > 0 && yields_ % every_ == 0) {
            char line[32];
            const int n = std::snprintf(line, sizeof line, "at %ld\n", yields_);
            if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) < 0) every_ = 0;
        }
        qt_.yield();
        if (micros_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros_));
    }

private:
    int every_;
    int micros_;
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

}  // namespace

int main(int argc, char** argv) {
    int progressEvery = 0, captionMicros = 0, yieldMicros = 0, lockWaitMs = 10'000,
        cancelAfter = -1;
    bool usage = argc < 7;
    for (int i = 7; i < argc && !usage; i += 2) {
        const std::string option = argv[i];
        int* value = option == "--progress"       ? &progressEvery
                     : option == "--caption-us"   ? &captionMicros
                     : option == "--yield-us"     ? &yieldMicros
                     : option == "--lock-wait-ms" ? &lockWaitMs
                     : option == "--cancel-after" ? &cancelAfter
                                                  : nullptr;
        usage = i + 1 >= argc || value == nullptr;
        if (!usage) *value = std::atoi(argv[i + 1]);
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: crash_run_driver DICTIONARY_FOLDER DATA_FILE PRICE_LIST STORE RETAIL "
                     "MARKUP [--progress N] [--caption-us N] [--yield-us N] [--lock-wait-ms N] "
                     "[--cancel-after N]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const auto store = static_cast<std::int16_t>(std::atoi(argv[4]));
    const bool retail = std::atoi(argv[5]) != 0;
    const bool markup = std::atoi(argv[6]) != 0;
    ProgressPump pump(progressEvery, yieldMicros);
    kx::setEventPumpForTesting(&pump);

    kx::VAccess inventory;
    inventory.setDictionaryPath(QString::fromLocal8Bit(argv[1]));
    inventory.setTable(QStringLiteral("Inventory"));
    inventory.setFilePath(QString::fromLocal8Bit(argv[2]));
    if (const auto s = inventory.Open(); s != 0) {
        std::fprintf(stderr, "crash_run_driver: open gave %d: %s\n", s,
                     inventory.lastError().toLocal8Bit().constData());
        return 2;
    }
    std::string why;
    auto source = kx::FileSource::open(argv[3], why);
    if (!source) {
        std::fprintf(stderr, "crash_run_driver: %s: %s\n", argv[3], why.c_str());
        return 2;
    }
    kx::PriceListReader prices(*source);
    DriverHost host(retail, captionMicros, pump.yields(), cancelAfter);
    kx::UpdateRun run(inventory, host, store, markup, lockWaitMs);

    std::printf("ready\n");
    std::fflush(stdout);
    const kx::RunOutcome outcome = run.apply(prices);
    inventory.Close();

    std::printf("done %d %s\n", outcome.updateCount, endName(outcome.end));
    if (outcome.end == kx::RunOutcome::End::WriteFailed) {
        std::printf("write-failure %d %s\n", outcome.writeStatus,
                    outcome.writeError.toLocal8Bit().constData());
    }
    if (host.locked > 0) std::printf("locked %d\n", host.locked);
    return 0;
}
