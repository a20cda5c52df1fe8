/*
 * Words a run's outcome in two forms: one line of text for people, and an event-log entry whose
 * fields carry the facts one by one. A RunEvent starts from its type, id and message, gathers
 * fields through chained field() and counts() calls, and reaches the log only when write() hands
 * it to reportEntry. Field text is put into the system code page as it is added, the message not
 * until write().
 */
#include "app/run_events.h"

#include <QLocale>

#include "app/report_file.h"
#include "app/run_session.h"
#include "platform/codepage.h"

namespace kx {
namespace {

std::string toCodePage(const QString& text) {
    return CodePage::system().encode(text.toStdString());
}

// The English locale is fixed so that 12345 reads "12,345" whatever the user's settings are.
QString grouped(std::int64_t n) { return QLocale(QLocale::English).toString(qint64{n}); }

QString reportText(const QString& reportPath) {
    if (reportPath.isEmpty()) return QStringLiteral("no report");
    if (isStandardOutput(reportPath)) return QStringLiteral("report on standard output");
    return QStringLiteral("report ") + reportPath;
}

}  // namespace

QString flaggedSummaryText(const FlagCounts& f) {
    QString text = QStringLiteral("%1 flagged (%2 with a price of 0, %3 below cost")
                       .arg(grouped(f.records), grouped(f.zeroPrice), grouped(f.belowCost));
    // A changePercent of 0 means no such limit, so the count is left out rather than shown as 0.
    // The 'g' format writes 50 as "50" and 12.5 as "12.5".
    if (f.changePercent > 0) {
        text += QStringLiteral(", %1 changed by more than %2%")
                    .arg(grouped(f.bigChange), QString::number(f.changePercent, 'g', 6));
    }
    return text + u')';
}

QString runSummaryText(const QString& inventoryPath, const RunSummary& s) {
    const RunOutcome& o = s.outcome;
    // The word for an end that neither test below picks out, so a new kind of end would read
    // "completed" until it is given a case here.
    const char* end = "completed";
    if (o.end == RunOutcome::End::Cancelled) end = "cancelled";
    if (o.end == RunOutcome::End::ReadFailed || o.end == RunOutcome::End::WriteFailed) {
        end = "failed";
    }
    // Giving arg() all its strings in one call fills the markers in a single pass, so a "%2"
    // inside the path stays as it is; chained calls would replace it.
    QString text = QStringLiteral("%1: %2; %3 records written (%4 changed, %5 unchanged); ")
                       .arg(inventoryPath, QLatin1String(end), grouped(o.updateCount),
                            grouped(o.changed), grouped(o.unchanged));
    if (o.inDoubt > 0) {
        text +=
            QStringLiteral("it may also hold %1 more, whose commit the server did not confirm; ")
                .arg(grouped(o.inDoubt));
    }
    text += QStringLiteral("%1 styles matched, %2 unmatched; %3 lines not read; %4; ")
                .arg(grouped(o.stylesMatched), grouped(o.stylesUnmatched), grouped(o.linesUnread),
                     flaggedSummaryText(s.flagged));
    text += s.journalRun != 0 ? QStringLiteral("journal run %1; ").arg(s.journalRun)
                              : QStringLiteral("no journal run; ");
    return text + reportText(s.reportPath);
}

RunEvent::RunEvent(EventType type, std::uint32_t id, QString message)
    : type_(type), id_(id), message_(std::move(message)) {}

RunEvent& RunEvent::field(const char* name, const QString& text) {
    if (!text.isEmpty()) fields_.push_back({name, toCodePage(text), {}});
    return *this;
}

RunEvent& RunEvent::field(const char* name, std::int64_t number) {
    // A 0 is kept, unlike an empty text: a reader can tell a count of none from a field that was
    // not given.
    fields_.push_back({name, {}, number});
    return *this;
}

RunEvent& RunEvent::counts(const RunSummary& s, Counted counted) {
    const RunOutcome& o = s.outcome;
    if (s.journalRun != 0) field("RUN", s.journalRun);
    if (counted == Counted::Checked) {
        // A check changes nothing, so its o.changed goes out as RECORDS_TO_CHANGE and no unchanged
        // count is given.
        field("RECORDS_WRITTEN", 0);
        field("RECORDS_TO_CHANGE", o.changed);
    } else {
        field("RECORDS_WRITTEN", o.updateCount);
        field("RECORDS_CHANGED", o.changed);
        field("RECORDS_UNCHANGED", o.unchanged);
    }
    field("STYLES_MATCHED", o.stylesMatched);
    field("STYLES_UNMATCHED", o.stylesUnmatched);
    field("LINES_READ", o.linesRead);
    field("LINES_UNREAD", o.linesUnread);
    field("FLAGGED_RECORDS", s.flagged.records);
    field("FLAGGED_ZERO_PRICE", s.flagged.zeroPrice);
    field("FLAGGED_BELOW_COST", s.flagged.belowCost);
    // Written even when no change limit is set, where the summary text leaves this count out.
    field("FLAGGED_BIG_CHANGE", s.flagged.bigChange);
    // With no report the path is empty, and field() then adds no REPORT.
    field("REPORT", s.reportPath);
    return *this;
}

bool RunEvent::write() const {
    // Only the message is converted here; the fields' text already was in field(), and a second
    // pass could garble it.
    return reportEntry("KESTRIX", static_cast<std::uint16_t>(type_), id_, toCodePage(message_),
                       fields_);
}

}  // namespace kx
