#include "app/batch_run.h"

#include <fcntl.h>
#include <sys/ioctl.h>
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
#include <optional>
#include <string_view>

#include "app/change_list.h"
#include "app/price_list_place.h"
#include "app/report_file.h"
#include "app/run_events.h"
#include "app/run_guard.h"
#include "app/run_session.h"
#include "app/run_settings.h"
#include "engine/kept_journal.h"
#include "engine/server_reply.h"
#include "engine/status.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "recordmgr/check_status.h"
#include "recordmgr/vaccess.h"

namespace kx {
namespace {

// Tries of the lock wait before the run gives up on a table held by another program.
constexpr int kLockTries = 3;
// A terminal's progress bar is redrawn at most this often.
constexpr qint64 kRedrawMs = 100;

// Set by SIGINT, SIGTERM and SIGHUP; the run reads it at every record. A flag is
// enough: the run polls its host between records and has no event loop to wake.
std::atomic<bool> stopAsked{false};
// A signal handler may touch an atomic only when it is lock-free: with a hidden lock, the handler
// could wait forever for the very thread it interrupted.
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
    // fputs takes the text as it stands, so a percent sign in a path or a progress line is not
    // read as a format.
    std::fputs(qPrintable(QStringLiteral("costupdater: ") + line + u'\n'), stderr);
}

// The locale is fixed, so 1234567 reads "1,234,567" whatever the user's settings; a script can
// rely on one form.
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
                .arg(operationCode(r.operation))
                .arg(r.KeyVal));
        return false;
    }
};

// Set by SIGWINCH: the terminal's width is read again at the next redraw.
std::atomic<bool> terminalResized{true};

void noteResize(int) { terminalResized.store(true); }

// The columns of the terminal on standard error, 80 where it does not say.
int terminalColumns() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The run's progress on standard error: a bar redrawn in place on a terminal, a line at
// each tenth of the price list otherwise (a log file wants few lines). Its end is told
// from the pass's outcome, so that its last count is the summary's.
class Progress {
public:
    // The guards' check before a run, the run, or a dry run's preview.
    enum class Pass { Check, Update, Preview };
    explicit Progress(Pass pass) : pass_(pass), terminal_(isatty(STDERR_FILENO) == 1) {
        shown_ = this;
        if (!terminal_) return;
        struct sigaction action {};
        action.sa_handler = noteResize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
        terminalResized.store(true);
    }
    ~Progress() {
        if (shown_ == this) shown_ = nullptr;
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The progress on standard error now, if any: a line of another kind breaks it first.
    static Progress* shown() { return shown_; }

    void update(double fraction, std::int32_t updated) {
        if (!clock_.isValid()) clock_.start();
        fraction_ = fraction;
        updated_ = updated;
        if (terminal_) {
            const bool resized = terminalResized.load();
            if (drawn_ && !resized && clock_.elapsed() - lastDrawMs_ < kRedrawMs) return;
            draw();
            return;
        }
        // 100% is the end's to say, with the summary's count: the last commit comes
        // before the last lines are applied.
        tellTenths(std::min(9, static_cast<int>(std::floor(fraction * 10 + 1e-9))));
    }

    // Ends the bar's line, so that a message goes on one of its own; the next update
    // draws the bar again below it.
    void breakLine() {
        if (!terminal_ || !drawn_) return;
        std::fputc('\n', stderr);
        drawn_ = false;
    }

    // The pass's end: a completed one shows 100% and the outcome's count; one cut short
    // stays where it got, with the count it reached.
    void finish(const RunOutcome& outcome) {
        const bool completed = outcome.end == RunOutcome::End::Completed;
        updated_ = outcome.updateCount;
        if (completed) fraction_ = 1;
        if (!terminal_) {
            if (completed) tellTenths(10);
            return;
        }
        if (!drawn_ && !completed) return;
        if (!clock_.isValid()) clock_.start();
        draw();
        std::fputc('\n', stderr);
    }

private:
    QString recordsWord() const {
        return pass_ == Pass::Update ? QStringLiteral("records updated")
                                     : QStringLiteral("records to update");
    }

    // One line for each tenth up to `tenth` not yet told, so that a jump past one
    // still gives each its line.
    void tellTenths(int tenth) {
        for (; tenthsShown_ < tenth; ++tenthsShown_) {
            say(QStringLiteral("%1% of the price list %2, %3 %4")
                    .arg((tenthsShown_ + 1) * 10)
                    .arg(pass_ == Pass::Check ? QStringLiteral("checked") : QStringLiteral("read"),
                         grouped(updated_), recordsWord()));
        }
    }

    // The bar and its counts in one line a column short of the terminal's width (a line
    // that fills the last column wraps on some terminals), blanks to its end over what
    // was there; the rate, then the bar give way on a narrow terminal.
    void draw() {
        if (terminalResized.exchange(false)) columns_ = terminalColumns();
        const int room = std::max(1, columns_ - 1);
        const double seconds = clock_.elapsed() / 1000.0;
        const auto rate = seconds > 0 ? static_cast<std::int64_t>(updated_ / seconds) : 0;
        const QString counts = QStringLiteral(" %1% %2 %3")
                                   .arg(static_cast<int>(fraction_ * 100), 3)
                                   .arg(grouped(updated_), recordsWord());
        const QString withRate = counts + QStringLiteral(", %1/s").arg(grouped(rate));
        constexpr int kShortestBar = 10;
        QString tail = withRate;
        if (room - withRate.size() - 2 < kShortestBar) tail = counts;
        const int barWidth = static_cast<int>(room - tail.size() - 2);
        QString line;
        if (barWidth >= kShortestBar) {
            const int filled = std::clamp(static_cast<int>(fraction_ * barWidth), 0, barWidth);
            line = u'[' + QString(filled, u'#') + QString(barWidth - filled, u' ') + u']' + tail;
        } else {
            line = tail.mid(1);
        }
        line.truncate(room);
        line += QString(room - line.size(), u' ');
        std::fputs(qPrintable(u'\r' + line), stderr);
        drawn_ = true;
        lastDrawMs_ = clock_.elapsed();
    }

    static inline Progress* shown_ = nullptr;
    const Pass pass_;
    const bool terminal_;
    QElapsedTimer clock_;
    double fraction_ = 0;
    std::int32_t updated_ = 0;
    int tenthsShown_ = 0;
    bool drawn_ = false;
    qint64 lastDrawMs_ = 0;
    int columns_ = 80;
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
    // There is no window to carry a caption, so the text is dropped.
    void setCaption(const QString&) override {}

    // Every try has waited the whole lock wait; after kLockTries of them the run gives up.
    LockAnswer tableLocked(Operation) override {
        if (stopAsked.load()) return LockAnswer::GiveUp;
        ++lockWaits_;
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
    void tableUnlocked(Operation) override { lockTries_ = 0; }

    void progressed(double fractionRead, std::int32_t updated) override {
        progress_.update(fractionRead, updated);
    }

    // How many times the run waited the whole lock wait for another program.
    int lockWaits() const { return lockWaits_; }

private:
    const bool retail_;
    Progress& progress_;
    const QString inventoryPath_;
    const int lockWaitMs_;
    int lockTries_ = 0;
    int lockWaits_ = 0;
};

// Digits alone, so signs and blanks that toInt would accept are refused, and five of them cannot
// overflow an int. 99999 still fits this form; the caller checks the range.
const QRegularExpression& storeNumberForm() {
    static const QRegularExpression form(QStringLiteral(R"(^[0-9]{1,5}$)"));
    return form;
}

// The summary of a run the guards stopped, from the check's counts.
QString stoppedText(const QString& inventoryPath, const RunSummary& check) {
    const RunOutcome& o = check.outcome;
    return QStringLiteral(
               "%1: stopped; 0 records written (%2 to change); %3 styles matched, %4 "
               "unmatched; %5 lines not read; %6; no journal run; no report")
        .arg(inventoryPath, grouped(o.changed), grouped(o.stylesMatched),
             grouped(o.stylesUnmatched), grouped(o.linesUnread), flaggedSummaryText(check.flagged));
}

// Why the run did not complete, on standard error; the same words for the event log.
QString endReason(const QString& inventoryPath, const QString& priceList, const RunOutcome& o) {
    switch (o.end) {
        case RunOutcome::End::Completed:
            return {};
        case RunOutcome::End::Cancelled:
            // A lock given up on has said so itself.
            return stopAsked.load() ? QStringLiteral("stopped by a signal")
                                    : QStringLiteral(
                                          "the inventory stayed locked by another "
                                          "program");
        case RunOutcome::End::ReadFailed:
            return QStringLiteral("the price list %1 cannot be read: %2")
                .arg(priceList, QString::fromStdString(o.readError));
        case RunOutcome::End::WriteFailed:
            return QStringLiteral("%1: a write failed, status %2 (%3): %4")
                .arg(inventoryPath)
                .arg(o.writeStatus)
                .arg(QString::fromUtf8(statusMeaning(o.writeStatus)), o.writeError);
    }
    return {};
}

void tellEnd(const QString& inventoryPath, const QString& priceList, const RunOutcome& o) {
    // A lock given up on has said so itself.
    if (o.end == RunOutcome::End::Cancelled && !stopAsked.load()) return;
    if (const QString why = endReason(inventoryPath, priceList, o); !why.isEmpty()) say(why);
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

// What every event of a batch run names, and the options a preview of it takes.
struct BatchContext {
    const BatchOptions& options;
    QString dataFolder;
    QString inventoryPath;
    QString priceList;  // local

    QString program() const {
        return options.dryRun ? QStringLiteral("costupdater --batch --dry-run")
                              : QStringLiteral("costupdater --batch");
    }
    // "--dry-run --retail --store 2 --report FILE": the preview of this very run.
    QString previewOptions() const {
        QString words = QStringLiteral("--dry-run");
        if (options.retail) words += QStringLiteral(" --retail");
        if (options.storeLimit >= 0) words += QStringLiteral(" --store %1").arg(options.storeLimit);
        return words + QStringLiteral(" --report FILE");
    }
    RunEvent event(EventType type, std::uint32_t id, const QString& outcome, const QString& message,
                   int status) const {
        RunEvent e(type, id, program() + QStringLiteral(": ") + message);
        e.field("PROGRAM", program())
            .field("DATA_FOLDER", dataFolder)
            .field("INVENTORY", inventoryPath)
            .field("PRICE_LIST", priceList)
            .field("OUTCOME", outcome)
            .field("EXIT_STATUS", status);
        return e;
    }
};

// The batch run's one entry in the event log; a log that did not take it is told.
void logEnd(const RunEvent& event) {
    if (!event.write()) say(QStringLiteral("the event log did not take this run's entry"));
}

// The check's own failure: what it could not read, told and logged.
int checkFailed(const BatchContext& c, const RunSummary& check) {
    const RunOutcome& o = check.outcome;
    QString why = endReason(c.inventoryPath, c.priceList, o);
    int status = kBatchIncomplete;
    if (o.end == RunOutcome::End::ReadFailed) status = kBatchCannotOpen;
    if (o.end == RunOutcome::End::WriteFailed) {
        // The check writes nothing: what failed was a read of the inventory.
        why = QStringLiteral("%1 cannot be read: status %2 (%3): %4")
                  .arg(c.inventoryPath)
                  .arg(o.writeStatus)
                  .arg(QString::fromUtf8(statusMeaning(o.writeStatus)), o.writeError);
        status = kBatchCannotOpen;
    }
    say(why + QStringLiteral("; nothing was written"));
    const bool signal = o.end == RunOutcome::End::Cancelled;
    if (signal) {
        // Stopped before it began: a run's summary, of nothing written.
        RunSummary none;
        none.outcome.end = RunOutcome::End::Cancelled;
        if (!tellSummary(reportTarget(c.options), runSummaryText(c.inventoryPath, none))) {
            status = kBatchIncomplete;
        }
    }
    logEnd(c.event(signal ? EventType::Warning : EventType::Error,
                   signal ? kEventRunIncomplete : kEventRunNotStarted,
                   signal ? QStringLiteral("cancelled") : QStringLiteral("failed"),
                   c.inventoryPath + QStringLiteral(": nothing written: ") + why, status)
               .field("REASON", why)
               .counts(check, RunEvent::Counted::Checked));
    return status;
}

// The guards' stops, one line each, and the event; the summary is the caller's.
void tellStops(const BatchContext& c, const QStringList& stops, bool preview) {
    for (const QString& stop : stops) {
        say(preview ? QStringLiteral("the run would stop: ") + stop
                    : stop + QStringLiteral("; see the preview with ") + c.previewOptions());
    }
    if (!preview) {
        say(
            QStringLiteral("nothing was written (exit status 4); --accept-flagged lets flagged "
                           "changes through"));
    }
}

int runUpdate(VAccess& inventory, const RunRequest& checked, const BatchContext& c) {
    // The guards' look first, in one snapshot; the run then reads the very list it looked
    // at. A record a terminal changes between the two is the run's to update as it finds it.
    say(QStringLiteral("checking %1 against %2").arg(c.inventoryPath, c.priceList));
    RunSummary check;
    {
        Progress progress(Progress::Pass::Check);
        ConsoleHost host(c.options.retail, progress, c.inventoryPath, checked.lockWaitMs);
        check = checkPriceList(inventory, host, checked);
        progress.finish(check.outcome);
    }
    if (check.outcome.end != RunOutcome::End::Completed) return checkFailed(c, check);
    const QStringList stops = guardStops(check, {guardUnreadPercent(), c.options.acceptFlagged});
    const QString report = reportTarget(c.options);
    if (!stops.isEmpty()) {
        tellStops(c, stops, false);
        const bool told = tellSummary(report, stoppedText(c.inventoryPath, check));
        const QString why = stops.join(QStringLiteral("; "));
        logEnd(
            c.event(EventType::Warning, kEventRunStopped, QStringLiteral("stopped"),
                    c.inventoryPath + QStringLiteral(": stopped before writing anything: ") + why,
                    told ? kBatchStopped : kBatchIncomplete)
                .field("REASON", why)
                .counts(check, RunEvent::Counted::Checked));
        return told ? kBatchStopped : kBatchIncomplete;
    }

    RunRequest request = checked;
    request.priceListSha256 = check.priceListSha256;
    say(QStringLiteral("updating %1 from %2").arg(c.inventoryPath, c.priceList));
    Progress progress(Progress::Pass::Update);
    ConsoleHost host(c.options.retail, progress, c.inventoryPath, request.lockWaitMs);
    const RunSummary summary = runPriceList(inventory, host, request, report);
    progress.finish(summary.outcome);
    for (const QString& left : summary.reportsNotRemoved) say(left);
    QString why = endReason(c.inventoryPath, c.priceList, summary.outcome);
    if (summary.outcome.end == RunOutcome::End::ReadFailed && summary.journalRun == 0) {
        say(why);
        logEnd(c.event(EventType::Error, kEventRunNotStarted, QStringLiteral("failed"),
                       c.inventoryPath + QStringLiteral(": nothing written: ") + why,
                       kBatchCannotOpen)
                   .field("REASON", why));
        return kBatchCannotOpen;
    }
    const QString line = runSummaryText(c.inventoryPath, summary);
    const bool told = tellSummary(report, line);
    tellEnd(c.inventoryPath, c.priceList, summary.outcome);
    if (!summary.endError.isEmpty()) {
        say(QStringLiteral("the run's end was not recorded in the journal: ") + summary.endError);
        why += (why.isEmpty() ? QString() : QStringLiteral("; ")) +
               QStringLiteral("the run's end was not recorded in the journal: ") + summary.endError;
    }
    if (!summary.reportError.isEmpty()) {
        say(QStringLiteral("the report was not written: ") + summary.reportError);
        why += (why.isEmpty() ? QString() : QStringLiteral("; ")) +
               QStringLiteral("the report was not written: ") + summary.reportError;
    }
    if (!told) {
        why += (why.isEmpty() ? QString() : QStringLiteral("; ")) +
               QStringLiteral("the summary was not written");
    }
    const int status = told ? exitStatus(summary) : std::max(exitStatus(summary), kBatchIncomplete);
    const bool completed = status == kBatchCompleted;
    if (completed && host.lockWaits() > 0) {
        why = QStringLiteral("waited %1 times for the inventory's lock held by another program")
                  .arg(host.lockWaits());
    }
    EventType type = EventType::Information;
    if (!completed) type = EventType::Error;
    if (completed && (host.lockWaits() > 0 || summary.flagged.records > 0)) {
        type = EventType::Warning;  // worth a look: a lock waited out, flagged changes written
    }
    // Stopped on purpose (a signal) rather than kept out: worth a look, no failure.
    if (summary.outcome.end == RunOutcome::End::Cancelled && stopAsked.load()) {
        type = EventType::Warning;
    }
    logEnd(c.event(type, completed ? kEventRunCompleted : kEventRunIncomplete,
                   QLatin1String(completed ? "completed" : "incomplete"),
                   why.isEmpty() ? line : line + QStringLiteral("; ") + why, status)
               .field("REASON", why)
               .field("LOCK_WAITS", host.lockWaits())
               .counts(summary));
    return status;
}

int runPreview(VAccess& inventory, const RunRequest& request, const BatchContext& c) {
    say(QStringLiteral("previewing %1 from %2").arg(c.inventoryPath, c.priceList));
    const QString report = reportTarget(c.options);
    ChangeList list;
    QString why;
    int status = kBatchCompleted;
    RunSummary summary;
    if (!list.open(&why)) {
        why = QStringLiteral("the preview cannot be kept: ") + why;
        say(why);
        status = kBatchIncomplete;
    } else {
        Progress progress(Progress::Pass::Preview);
        ConsoleHost host(c.options.retail, progress, c.inventoryPath, request.lockWaitMs);
        summary = previewPriceList(inventory, host, request, list);
        progress.finish(summary.outcome);
        why = endReason(c.inventoryPath, c.priceList, summary.outcome);
        tellEnd(c.inventoryPath, c.priceList, summary.outcome);
    }
    QStringList stops;
    if (status == kBatchCompleted && summary.outcome.end == RunOutcome::End::ReadFailed) {
        status = kBatchCannotOpen;
    } else if (status == kBatchCompleted) {
        const bool told = tellSummary(report, countsText(list.counts()));
        if (summary.outcome.end != RunOutcome::End::Completed) {
            status = kBatchIncomplete;
        } else if (!report.isEmpty() && !list.writeCsv(report, &why)) {
            why = QStringLiteral("the preview was not written to %1: %2")
                      .arg(isStandardOutput(report) ? QStringLiteral("standard output") : report,
                           why);
            say(why);
            status = kBatchIncomplete;
        } else if (!told) {
            why = QStringLiteral("the summary was not written");
            status = kBatchIncomplete;
        } else {
            // The preview ends as the run would: stopped by the guards, with the same words.
            stops = guardStops(summary, {guardUnreadPercent(), c.options.acceptFlagged});
            tellStops(c, stops, true);
            if (!stops.isEmpty()) {
                status = kBatchStopped;
                why = QStringLiteral("the run would stop: ") + stops.join(QStringLiteral("; "));
            }
        }
    }
    EventType type = EventType::Information;
    std::uint32_t id = kEventRunCompleted;
    QString outcome = QStringLiteral("previewed");
    if (status == kBatchStopped) {
        type = EventType::Warning;
        id = kEventRunStopped;
        outcome = QStringLiteral("would stop");
    } else if (status != kBatchCompleted) {
        type = EventType::Error;
        id = status == kBatchCannotOpen ? kEventRunNotStarted : kEventRunIncomplete;
        outcome = QStringLiteral("failed");
    }
    const QString counts = status == kBatchCompleted || status == kBatchStopped
                               ? countsText(list.counts())
                               : QStringLiteral("no preview");
    logEnd(c.event(type, id, outcome,
                   c.inventoryPath + QStringLiteral(": preview: ") + counts +
                       (why.isEmpty() ? QString() : QStringLiteral(" ") + why),
                   status)
               .field("REASON", why)
               .field("REPORT",
                      status == kBatchCompleted || status == kBatchStopped ? report : QString())
               .counts(summary, RunEvent::Counted::Checked));
    return status;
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

// From the folder /work, "lists/may.txt" becomes "/work/lists/may.txt", while "C:\may.txt",
// "\\server\may.txt" and "/may.txt" come back as given. A letter and a colon are enough to count
// as a drive.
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
        QString word = QString::fromLocal8Bit(argv[i]);
        // "--option=value" is "--option value", its value taken whatever it begins with.
        std::optional<QString> joined;
        if (const qsizetype equals = word.indexOf(u'=');
            word.startsWith(QLatin1String("--")) && equals > 0) {
            joined = word.mid(equals + 1);
            word.truncate(equals);
        }
        const bool takesValue = word == QLatin1String("--store") ||
                                word == QLatin1String("--price-list") ||
                                word == QLatin1String("--report");
        if (joined && !takesValue) {
            const bool known =
                word == QLatin1String("--batch") || word == QLatin1String("--retail") ||
                word == QLatin1String("--dry-run") || word == QLatin1String("--accept-flagged") ||
                word == QLatin1String("--store-folder") || word == QLatin1String("--help") ||
                word == QLatin1String("--version");
            return fail(known ? word + QStringLiteral(" takes no value")
                              : QStringLiteral("unknown option ") + word + u'=' + *joined);
        }
        if (word == QLatin1String("--batch")) continue;
        if (word == QLatin1String("--retail")) {
            options.retail = true;
            continue;
        }
        if (word == QLatin1String("--dry-run")) {
            options.dryRun = true;
            continue;
        }
        if (word == QLatin1String("--accept-flagged")) {
            options.acceptFlagged = true;
            continue;
        }
        if (takesValue) {
            const QString what = word == QLatin1String("--store") ? QStringLiteral("a number N")
                                                                  : QStringLiteral("a FILE");
            // An option in place of the value is a value left out; "-" alone is standard
            // output.
            const QString next = joined         ? *joined
                                 : i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1])
                                                : QString();
            const bool standardOutput = word == QLatin1String("--report") && next == u'-';
            if (!joined && (i + 1 == argc || (!standardOutput && next.startsWith(u'-')))) {
                return fail(QStringLiteral("%1 needs %2").arg(word, what));
            }
            if (given.contains(word)) return fail(word + QStringLiteral(" is given twice"));
            given.insert(word);
            if (!joined) ++i;
            const QString& value = next;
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

void logUsageError(const QString& usageError) {
    const BatchOptions none;
    const BatchContext context{none, {}, {}, {}};
    logEnd(context
               .event(EventType::Error, kEventRunNotStarted, QStringLiteral("not started"),
                      usageError, kBatchUsage)
               .field("REASON", usageError));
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
        setServerWaitObserver([](const ServerWait& w) { tell(w); });
    }
    ~ServerWaitTeller() { setServerWaitObserver(nullptr); }
    ServerWaitTeller(const ServerWaitTeller&) = delete;
    ServerWaitTeller& operator=(const ServerWaitTeller&) = delete;

private:
    static void tell(const ServerWait& w) {
        if (w.gaveUp) return;  // the operation's failure says so
        if (Progress* progress = Progress::shown()) progress->breakLine();
        const QString server = QString::fromStdString(w.server);
        const QString waited = QString::number(w.waitedMs / 1000.0, 'f', 1);
        say(w.answered ? QStringLiteral("the server at %1 answered after %2 s").arg(server, waited)
                       : QStringLiteral("waiting for the server at %1: no answer for %2 s (giving "
                                        "up at %3 s)")
                             .arg(server, waited, QString::number(w.limitMs / 1000.0)));
    }
};

int runBatch(const BatchOptions& options) {
    installStopHandlers();
    ServerWaitTeller serverWaits;
    BatchContext context{options, options.dataFolder, {}, {}};
    // Ends before the run: told, logged, and standard output closed.
    const auto notStarted = [&context](int status, const QString& why, const char* field = nullptr,
                                       const QString& value = {}) {
        say(why);
        RunEvent event = context.event(EventType::Error, kEventRunNotStarted,
                                       QStringLiteral("not started"), why, status);
        event.field("REASON", why);
        if (field) event.field(field, value);
        logEnd(event);
        setErrorScreen(nullptr);
        return closeStandardOutput(status);
    };
    // A report that may not go where it is asked to is refused before anything is read
    // or written.
    if (const QString report = reportTarget(options); !report.isEmpty()) {
        if (const QString refusal = reportTargetRefusal(report); !refusal.isEmpty()) {
            return notStarted(
                kBatchUsage,
                QStringLiteral("refusing to write the report to %1: %2").arg(report, refusal));
        }
    }
    // Every default in place of settings that could not be read would send the run to
    // another folder, or another store's.
    if (const QString why = settings().unreadableReason(QStringLiteral("POS")); !why.isEmpty()) {
        return notStarted(kBatchCannotOpen, why + QStringLiteral("; nothing was done"));
    }
    ConsoleErrorScreen errorScreen;
    setErrorScreen(&errorScreen);

    const InstallationSettings installation = installationSettings();
    QString dataFolder =
        options.dataFolder.isEmpty() ? installation.dataFolder : options.dataFolder;
    // A script's folder may come without its final separator.
    if (!dataFolder.endsWith(u'\\') && !dataFolder.endsWith(u'/')) dataFolder += u'\\';
    context.dataFolder = dataFolder;

    VAccess inventory;
    inventory.setDictionaryPath(installation.dictionaryFolder);
    inventory.setTable(QStringLiteral("Inventory"));
    inventory.setFilePath(dataFolder + QStringLiteral("inventory.btr"));
    const QString inventoryPath = inventory.FilePath();
    context.inventoryPath = inventoryPath;
    if (const Status s = inventory.Open(); s != status::Success) {
        return notStarted(kBatchCannotOpen,
                          QStringLiteral("the inventory %1 cannot be opened: status %2 (%3): %4")
                              .arg(inventoryPath)
                              .arg(s)
                              .arg(QString::fromUtf8(statusMeaning(s)), inventory.lastError()));
    }

    const PriceListPlace priceList = priceListPlace(options.priceList, programFolder());
    context.priceList = QString::fromStdString(localPath(priceList.path));
    if (priceListMissing(priceList.path)) {
        const QString folder = lookedInFolder(priceList.path);
        return notStarted(kBatchCannotOpen,
                          QStringLiteral("the price list %1 is not in %2 (%3)")
                              .arg(priceList.name(), folder, priceList.source),
                          "FOLDER", folder);
    }
    // A journal set aside beside the inventory waits for the operator's decision: until
    // then the run writes nothing (a dry run writes nothing anyway).
    const std::string inventoryFile = localPath(inventoryPath);
    const std::vector<std::string> kept = keptJournals(inventoryFile);
    for (const std::string& journal : kept) {
        say(QStringLiteral("%1: the journal %2 was set aside and is kept, not applied; kxutil "
                           "kept %1 applies or dismisses it")
                .arg(QString::fromStdString(inventoryFile), QString::fromStdString(journal)));
    }
    if (!kept.empty() && !options.dryRun) {
        say(QStringLiteral("nothing written"));
        (void)inventory.Close();  // nothing was written through it
        setErrorScreen(nullptr);
        return kBatchIncomplete;
    }

    RunRequest request;
    request.priceList = localPath(priceList.path);
    request.dataFolder = dataFolder;
    request.storeLimit = options.storeLimit;
    request.markupMode = installation.markupMode;
    request.lockWaitMs = runLockWaitMs();
    request.commitIntervalMs = runCommitIntervalMs();
    request.settle = priceListSettleTimes();
    request.changePercent = guardChangePercent();

    const int status = options.dryRun ? runPreview(inventory, request, context)
                                      : runUpdate(inventory, request, context);
    // The run committed its writes and ended its grouping: the close has nothing to lose.
    (void)inventory.Close();
    setErrorScreen(nullptr);
    return closeStandardOutput(status);
}

}  // namespace kx
