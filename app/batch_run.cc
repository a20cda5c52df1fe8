#include "app/batch_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/change_list.h"
#include "app/report_file.h"
#include "app/run_session.h"
#include "engine/server_reply.h"
#include "engine/status.h"
#include "platform/paths.h"
#include "recordmgr/check_status.h"
#include "recordmgr/vaccess.h"

namespace kx {
namespace {

// Tries of the lock wait before the run gives up on a table held by another program.
constexpr int kLockTries = 3;
// A terminal's progress bar is redrawn at most this often.
constexpr qint64 kRedrawMs = 100;
constexpr int kBarWidth = 30;

// Set by SIGINT, SIGTERM and SIGHUP; the run reads it at every record. A flag is
// enough: the run polls its host between records and has no event loop to wake.
std::atomic<bool> stopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void askToStop(int) { stopAsked.store(true); }

// SIGINT's and SIGTERM's handler goes after the first (SA_RESETHAND), so that a second
// one ends the program at once: what the run committed until then stays in the file.
// SIGHUP's stays, since a hang-up comes twice (the terminal's and the shell's). A log
// reader that went away (SIGPIPE) leaves the write failing, not the run ending.
void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = askToStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void say(const QString& line) {
    std::fputs(qPrintable(QStringLiteral("costupdater: ") + line + u'\n'), stderr);
}

QString grouped(std::int64_t n) { return QLocale(QLocale::English).toString(qint64{n}); }

// Writes `line` to `stream` and pushes it out. False with `why` when it did not all go.
bool writeLine(std::FILE* stream, const QString& line, QString* why) {
    const QByteArray bytes = (line + u'\n').toLocal8Bit();
    const auto size = static_cast<std::size_t>(bytes.size());
    if (std::fwrite(bytes.constData(), 1, size, stream) == size && std::fflush(stream) == 0) {
        return true;
    }
    *why = QString::fromLocal8Bit(std::strerror(errno));
    std::clearerr(stream);
    return false;
}

// The summary goes to standard output, or beside the progress to standard error when
// the report takes standard output. False (and said) when it could not be written.
bool tellSummary(const QString& reportFile, const QString& line) {
    const bool onOutput = !isStandardOutput(reportFile);
    QString why;
    if (writeLine(onOutput ? stdout : stderr, line, &why)) return true;
    say(QStringLiteral("the summary was not written to %1: %2")
            .arg(onOutput ? QStringLiteral("standard output") : QStringLiteral("standard error"),
                 why));
    return false;
}

// Nobody is there to answer the error screen: its request goes to standard error, not
// retried.
class ConsoleErrorScreen : public ErrorScreen {
public:
    bool askRetry(const ErrorScreenRequest& r) override {
        say(QStringLiteral("%1: status %2 (%3) at operation %4, key \"%5\"; not retried")
                .arg(r.filePath)
                .arg(r.status)
                .arg(QString::fromUtf8(statusMeaning(r.status)))
                .arg(r.operationCode)
                .arg(r.KeyVal));
        return false;
    }
};

// The run's progress on standard error: a bar redrawn in place on a terminal, a line at
// each tenth of the price list otherwise (a log file wants few lines).
class Progress {
public:
    explicit Progress(bool preview) : preview_(preview), terminal_(isatty(STDERR_FILENO) == 1) {}

    void update(double fraction, std::int32_t updated) {
        if (!clock_.isValid()) clock_.start();
        fraction_ = fraction;
        updated_ = updated;
        if (terminal_) {
            if (drawn_ && clock_.elapsed() - lastDrawMs_ < kRedrawMs) return;
            draw();
            return;
        }
        const int tenth = static_cast<int>(std::floor(fraction * 10 + 1e-9));
        if (tenth <= tenthsShown_) return;
        tenthsShown_ = tenth;
        say(QStringLiteral("%1% of the price list read, %2 %3")
                .arg(tenth * 10)
                .arg(grouped(updated), recordsWord()));
    }

    // Ends the bar's line, so that a message goes on one of its own; the next update
    // draws the bar again below it.
    void breakLine() {
        if (!terminal_ || !drawn_) return;
        std::fputc('\n', stderr);
        drawn_ = false;
        lastLength_ = 0;
    }

    // Leaves the bar as it ended, on a line of its own.
    void finish() {
        if (!terminal_ || !drawn_) return;
        draw();
        std::fputc('\n', stderr);
    }

private:
    QString recordsWord() const {
        return preview_ ? QStringLiteral("records to update") : QStringLiteral("records updated");
    }

    void draw() {
        const int filled = std::clamp(static_cast<int>(fraction_ * kBarWidth), 0, kBarWidth);
        const double seconds = clock_.elapsed() / 1000.0;
        const auto rate = seconds > 0 ? static_cast<std::int64_t>(updated_ / seconds) : 0;
        QString line = QStringLiteral("\r[%1%2] %3% %4 %5, %6/s")
                           .arg(QString(filled, u'#'), QString(kBarWidth - filled, u' '))
                           .arg(static_cast<int>(fraction_ * 100), 3)
                           .arg(grouped(updated_), recordsWord(), grouped(rate));
        // Blanks over what a longer line before left.
        const qsizetype length = line.size();
        if (length < lastLength_) line += QString(lastLength_ - length, u' ');
        lastLength_ = length;
        std::fputs(qPrintable(line), stderr);
        drawn_ = true;
        lastDrawMs_ = clock_.elapsed();
    }

    const bool preview_;
    const bool terminal_;
    QElapsedTimer clock_;
    double fraction_ = 0;
    std::int32_t updated_ = 0;
    int tenthsShown_ = 0;
    bool drawn_ = false;
    qint64 lastDrawMs_ = 0;
    qsizetype lastLength_ = 0;
};

class ConsoleHost : public RunHost {
public:
    ConsoleHost(bool retail, Progress& progress, QString inventoryPath, int lockWaitMs)
        : retail_(retail),
          progress_(progress),
          inventoryPath_(std::move(inventoryPath)),
          lockWaitMs_(lockWaitMs) {}

    bool retailPriceChecked() const override { return retail_; }
    bool cancelRequested() const override { return stopAsked.load(); }
    void setCaption(const QString&) override {}

    // Every try has waited the whole lock wait; after kLockTries of them the run gives up.
    LockAnswer tableLocked(std::int16_t) override {
        if (stopAsked.load()) return LockAnswer::GiveUp;
        progress_.breakLine();
        const QString seconds = QString::number(lockWaitMs_ / 1000.0);
        if (++lockTries_ < kLockTries) {
            say(QStringLiteral("%1 is locked by another program; waiting again (%2 s, try %3 of "
                               "%4)")
                    .arg(inventoryPath_, seconds)
                    .arg(lockTries_ + 1)
                    .arg(kLockTries));
            return LockAnswer::WaitAgain;
        }
        say(QStringLiteral("%1 stayed locked by another program through %2 tries of %3 s; "
                           "giving up")
                .arg(inventoryPath_)
                .arg(kLockTries)
                .arg(seconds));
        lockTries_ = 0;
        return LockAnswer::GiveUp;
    }
    void tableUnlocked(std::int16_t) override { lockTries_ = 0; }

    void progressed(double fractionRead, std::int32_t updated) override {
        progress_.update(fractionRead, updated);
    }

private:
    const bool retail_;
    Progress& progress_;
    const QString inventoryPath_;
    const int lockWaitMs_;
    int lockTries_ = 0;
};

const QRegularExpression& storeNumberForm() {
    static const QRegularExpression form(QStringLiteral(R"(^[0-9]{1,5}$)"));
    return form;
}

// The one line of standard output after a run.
QString summaryText(const QString& inventoryPath, const RunSummary& s) {
    const RunOutcome& o = s.outcome;
    const char* end = "completed";
    if (o.end == RunOutcome::End::Cancelled) end = "cancelled";
    if (o.end == RunOutcome::End::ReadFailed || o.end == RunOutcome::End::WriteFailed) {
        end = "failed";
    }
    QString text = QStringLiteral("%1: %2; %3 records written (%4 changed, %5 unchanged); ")
                       .arg(inventoryPath, QLatin1String(end), grouped(o.updateCount),
                            grouped(o.changed), grouped(o.unchanged));
    if (o.inDoubt > 0) {
        text += QStringLiteral(
                    "it may also hold %1 more, whose commit the server did not "
                    "confirm; ")
                    .arg(grouped(o.inDoubt));
    }
    text += QStringLiteral("%1 styles matched, %2 unmatched; %3 lines not read; ")
                .arg(grouped(o.stylesMatched), grouped(o.stylesUnmatched), grouped(o.linesUnread));
    text += s.journalRun != 0 ? QStringLiteral("journal run %1; ").arg(s.journalRun)
                              : QStringLiteral("no journal run; ");
    if (s.reportPath.isEmpty()) {
        text += QStringLiteral("no report");
    } else if (isStandardOutput(s.reportPath)) {
        text += QStringLiteral("report on standard output");
    } else {
        text += QStringLiteral("report ") + s.reportPath;
    }
    return text;
}

// Why the run did not complete, on standard error.
void tellEnd(const QString& inventoryPath, const QString& priceList, const RunOutcome& o) {
    switch (o.end) {
        case RunOutcome::End::Completed:
            return;
        case RunOutcome::End::Cancelled:
            // A lock given up on has said so itself.
            if (stopAsked.load()) say(QStringLiteral("stopped by a signal"));
            return;
        case RunOutcome::End::ReadFailed:
            say(QStringLiteral("the price list %1 cannot be read: %2")
                    .arg(priceList, QString::fromStdString(o.readError)));
            return;
        case RunOutcome::End::WriteFailed:
            say(QStringLiteral("%1: a write failed, status %2 (%3): %4")
                    .arg(inventoryPath)
                    .arg(o.writeStatus)
                    .arg(QString::fromUtf8(statusMeaning(o.writeStatus)), o.writeError));
            return;
    }
}

// A price list that could not be read before anything was begun is one that cannot be
// read at all; one that fails during the run cut the run short.
int exitStatus(const RunSummary& s) {
    switch (s.outcome.end) {
        case RunOutcome::End::Completed:
            return s.reportError.isEmpty() && s.endError.isEmpty() ? kBatchCompleted
                                                                   : kBatchIncomplete;
        case RunOutcome::End::ReadFailed:
            return s.journalRun == 0 ? kBatchCannotOpen : kBatchIncomplete;
        case RunOutcome::End::Cancelled:
        case RunOutcome::End::WriteFailed:
            break;
    }
    return kBatchIncomplete;
}

// The report's local path ("-" as it is); empty for the run's own in Reports.
QString reportTarget(const BatchOptions& options) {
    if (options.reportFile.isEmpty() || isStandardOutput(options.reportFile)) {
        return options.reportFile;
    }
    return QString::fromStdString(localPath(options.reportFile));
}

int runUpdate(VAccess& inventory, ConsoleHost& host, Progress& progress, const RunRequest& request,
              const BatchOptions& options, const QString& inventoryPath) {
    const QString report = reportTarget(options);
    const RunSummary summary = runPriceList(inventory, host, request, report);
    progress.finish();
    const QString priceList = QString::fromStdString(request.priceList);
    if (summary.outcome.end == RunOutcome::End::ReadFailed && summary.journalRun == 0) {
        tellEnd(inventoryPath, priceList, summary.outcome);
        return kBatchCannotOpen;
    }
    const bool told = tellSummary(report, summaryText(inventoryPath, summary));
    tellEnd(inventoryPath, priceList, summary.outcome);
    if (!summary.endError.isEmpty()) {
        say(QStringLiteral("the run's end was not recorded in the journal: ") + summary.endError);
    }
    if (!summary.reportError.isEmpty()) {
        say(QStringLiteral("the report was not written: ") + summary.reportError);
    }
    const int status = exitStatus(summary);
    return told ? status : std::max(status, kBatchIncomplete);
}

int runPreview(VAccess& inventory, ConsoleHost& host, Progress& progress, const RunRequest& request,
               const BatchOptions& options, const QString& inventoryPath) {
    ChangeList list;
    QString why;
    if (!list.open(&why)) {
        say(QStringLiteral("the preview cannot be kept: ") + why);
        return kBatchIncomplete;
    }
    const RunSummary summary = previewPriceList(inventory, host, request, list);
    progress.finish();
    const QString priceList = QString::fromStdString(request.priceList);
    tellEnd(inventoryPath, priceList, summary.outcome);
    if (summary.outcome.end == RunOutcome::End::ReadFailed) return kBatchCannotOpen;
    const QString report = reportTarget(options);
    const bool told = tellSummary(report, countsText(list.counts()));
    if (summary.outcome.end != RunOutcome::End::Completed) return kBatchIncomplete;
    if (!report.isEmpty() && !list.writeCsv(report, &why)) {
        say(QStringLiteral("the preview was not written to %1: %2")
                .arg(isStandardOutput(report) ? QStringLiteral("standard output") : report, why));
        return kBatchIncomplete;
    }
    return told ? kBatchCompleted : kBatchIncomplete;
}

// Standard output closed at the end, so that a write the system held back and then
// failed (a full disk, a file on a share) is told too.
int closeStandardOutput(int status) {
    if (std::fclose(stdout) == 0) return status;
    say(QStringLiteral("standard output could not be closed: ") +
        QString::fromLocal8Bit(std::strerror(errno)));
    return std::max(status, kBatchIncomplete);
}

}  // namespace

QString commandLinePath(const QString& given) {
    static const QRegularExpression kSuitePath(QStringLiteral(R"(^([A-Za-z]:|\\\\|/))"));
    if (kSuitePath.match(given).hasMatch()) return given;
    return QDir::currentPath() + u'/' + given;
}

bool parseBatchArgs(int argc, const char* const* argv, BatchOptions& options, QString* usageError) {
    options = {};
    const auto fail = [usageError](const QString& why) {
        if (usageError) *usageError = why;
        return false;
    };
    QSet<QString> given;
    bool haveFolder = false;
    for (int i = 1; i < argc; ++i) {
        const QString word = QString::fromLocal8Bit(argv[i]);
        if (word == QLatin1String("--batch")) continue;
        if (word == QLatin1String("--retail")) {
            options.retail = true;
            continue;
        }
        if (word == QLatin1String("--dry-run")) {
            options.dryRun = true;
            continue;
        }
        const bool takesValue = word == QLatin1String("--store") ||
                                word == QLatin1String("--price-list") ||
                                word == QLatin1String("--report");
        if (takesValue) {
            const QString what = word == QLatin1String("--store") ? QStringLiteral("a number N")
                                                                  : QStringLiteral("a FILE");
            // An option in place of the value is a value left out; "-" alone is standard
            // output.
            const bool standardOutput = word == QLatin1String("--report") && i + 1 < argc &&
                                        argv[i + 1] == std::string_view("-");
            if (i + 1 == argc ||
                (!standardOutput && QString::fromLocal8Bit(argv[i + 1]).startsWith(u'-'))) {
                return fail(QStringLiteral("%1 needs %2").arg(word, what));
            }
            if (given.contains(word)) return fail(word + QStringLiteral(" is given twice"));
            given.insert(word);
            const QString value = QString::fromLocal8Bit(argv[++i]);
            if (value.isEmpty()) return fail(QStringLiteral("%1 needs %2").arg(word, what));
            if (word == QLatin1String("--store")) {
                const int store = storeNumberForm().match(value).hasMatch() ? value.toInt() : -1;
                if (store < 0 || store > 32767) {
                    return fail(QStringLiteral("--store needs a store number from 0 to 32767, "
                                               "not \"%1\"")
                                    .arg(value));
                }
                options.storeLimit = static_cast<std::int16_t>(store);
            } else if (word == QLatin1String("--price-list")) {
                options.priceList = commandLinePath(value);
            } else {
                options.reportFile = standardOutput ? value : commandLinePath(value);
            }
            continue;
        }
        if (word.startsWith(u'-')) return fail(QStringLiteral("unknown option ") + word);
        if (word.isEmpty()) return fail(QStringLiteral("the data folder is empty"));
        if (haveFolder) {
            return fail(QStringLiteral("two data folders: \"%1\" and \"%2\"")
                            .arg(options.dataFolder, word));
        }
        haveFolder = true;
        options.dataFolder = word;
    }
    return true;
}

void protectStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Read-only: a write to it fails as a write to a closed stream does.
        const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

// While it lives, a server slow to answer is told on standard error, on a line of its
// own beside the progress.
class ServerWaitTeller {
public:
    ServerWaitTeller() {
        setServerWaitObserver([this](const ServerWait& w) { tell(w); });
    }
    ~ServerWaitTeller() { setServerWaitObserver(nullptr); }
    ServerWaitTeller(const ServerWaitTeller&) = delete;
    ServerWaitTeller& operator=(const ServerWaitTeller&) = delete;
    void beside(Progress& progress) { progress_ = &progress; }

private:
    void tell(const ServerWait& w) {
        if (w.gaveUp) return;  // the operation's failure says so
        if (progress_) progress_->breakLine();
        const QString server = QString::fromStdString(w.server);
        const QString waited = QString::number(w.waitedMs / 1000.0, 'f', 1);
        say(w.answered ? QStringLiteral("the server at %1 answered after %2 s").arg(server, waited)
                       : QStringLiteral("waiting for the server at %1: no answer for %2 s (giving "
                                        "up at %3 s)")
                             .arg(server, waited, QString::number(w.limitMs / 1000.0)));
    }

    Progress* progress_ = nullptr;
};

int runBatch(const BatchOptions& options) {
    installStopHandlers();
    ServerWaitTeller serverWaits;
    // A report that may not go where it is asked to is refused before anything is read
    // or written.
    if (const QString report = reportTarget(options); !report.isEmpty()) {
        if (const QString refusal = reportTargetRefusal(report); !refusal.isEmpty()) {
            say(QStringLiteral("refusing to write the report to %1: %2").arg(report, refusal));
            return closeStandardOutput(kBatchUsage);
        }
    }
    ConsoleErrorScreen errorScreen;
    setErrorScreen(&errorScreen);

    const InstallationSettings installation = installationSettings();
    QString dataFolder =
        options.dataFolder.isEmpty() ? installation.dataFolder : options.dataFolder;
    // A script's folder may come without its final separator.
    if (!dataFolder.endsWith(u'\\') && !dataFolder.endsWith(u'/')) dataFolder += u'\\';

    VAccess inventory;
    inventory.setDictionaryPath(installation.dictionaryFolder);
    inventory.setTable(QStringLiteral("Inventory"));
    inventory.setFilePath(dataFolder + QStringLiteral("inventory.btr"));
    const QString inventoryPath = inventory.FilePath();
    if (const std::int16_t s = inventory.Open(); s != 0) {
        say(QStringLiteral("the inventory %1 cannot be opened: status %2 (%3): %4")
                .arg(inventoryPath)
                .arg(s)
                .arg(QString::fromUtf8(statusMeaning(s)), inventory.lastError()));
        setErrorScreen(nullptr);
        return closeStandardOutput(kBatchCannotOpen);
    }

    RunRequest request;
    const QString priceList = options.priceList.isEmpty()
                                  ? programFolder() + QString::fromLatin1(kPriceListName)
                                  : options.priceList;
    request.priceList = localPath(priceList);
    request.dataFolder = dataFolder;
    request.storeLimit = options.storeLimit;
    request.markupMode = installation.markupMode;
    request.lockWaitMs = runLockWaitMs();
    request.commitIntervalMs = runCommitIntervalMs();
    request.settle = priceListSettleTimes();

    say(QStringLiteral("%1 %2 from %3")
            .arg(options.dryRun ? QStringLiteral("previewing") : QStringLiteral("updating"),
                 inventoryPath, QString::fromStdString(request.priceList)));
    Progress progress(options.dryRun);
    serverWaits.beside(progress);
    ConsoleHost host(options.retail, progress, inventoryPath, request.lockWaitMs);
    const int status = options.dryRun
                           ? runPreview(inventory, host, progress, request, options, inventoryPath)
                           : runUpdate(inventory, host, progress, request, options, inventoryPath);
    inventory.Close();
    setErrorScreen(nullptr);
    return closeStandardOutput(status);
}

}  // namespace kx
