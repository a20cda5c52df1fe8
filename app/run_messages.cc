/*
 * Builds the message boxes for an update run, its undo and the troubles around them. Each function
 * returns a MessageBoxSpec with text, title, buttons, icon and answer, in that order; showing the
 * box and acting on the reply is the caller's part. No state is kept. Sentences about counts or a
 * report are added only when there is something to tell. Callers must mind how a reason ends, as
 * some functions add the final period and others expect it in the text.
 */
#include "app/run_messages.h"

#include "app/price_list.h"
#include "engine/status.h"
#include "errorscreen/status_tables.h"

namespace kx {

// The title takes the list's name from kPriceListName, so it follows a change of that constant;
// the text names no file.
MessageBoxSpec priceListMissingMessage() {
    return {QStringLiteral("The file containing the updated costs and retail prices is not "
                           "found.  Please make sure to have the file containing the current "
                           "data in the same folder as this program executable."),
            QString::fromLatin1(kPriceListName) + QStringLiteral(" Not Found"), Buttons::Ok,
            Icon::Critical, Answer::Ok};
}

// The answer set here is No, where resalePriceQuestion() has Yes, so the two questions must not be
// treated alike.
MessageBoxSpec backupQuestion() {
    return {QStringLiteral("Do you have a backup of your inventory data?\r"
                           "This operation can not be reversed without restoring a backup of "
                           "your inventory!\r\rAre you sure that you want to continue?"),
            QStringLiteral("Continue?"), Buttons::YesNo, Icon::Critical, Answer::No};
}

// Three buttons, so the caller has to tell No, which leads to retailOffNotice(), from Cancel.
MessageBoxSpec resalePriceQuestion() {
    return {QStringLiteral("The option to update resale prices is currently ON.\r\n\r\n"
                           "Are you sure that you want to update your Resale Prices to be "
                           "equal to Corvane's Suggested Price?"),
            QStringLiteral("Warning this operation is not reversible!"), Buttons::YesNoCancel,
            Icon::Critical, Answer::Yes};
}

// Has a Cancel button although it only informs, so a caller can get a reply other than Ok.
MessageBoxSpec retailOffNotice() {
    return {QStringLiteral("The option to update Retail Prices is now turned OFF."),
            QStringLiteral("Information"), Buttons::OkCancel, Icon::None, Answer::Ok};
}

MessageBoxSpec runCompleteMessage(std::int32_t updateCount) {
    // The count is in plain digits, 1234 as "1234", unlike the "1,234" of the run's summary line.
    return {
        QString::number(updateCount) + QStringLiteral(" Records were updated in your inventory."),
        QStringLiteral("Operation Complete"), Buttons::Ok, Icon::None, Answer::Ok};
}

MessageBoxSpec priceListUnreadableMessage(const QString& file, const QString& reason,
                                          std::int32_t updateCount) {
    // `reason` comes without a final period, since one is added after it.
    QString text = QStringLiteral(
                       "The file containing the updated costs and retail prices could not be "
                       "read.  ") +
                   file + QStringLiteral(": ") + reason + u'.';
    // Without this sentence the operator could take a list that failed halfway for one that
    // changed nothing.
    if (updateCount > 0) {
        text += QStringLiteral("  ") + QString::number(updateCount) +
                QStringLiteral(" Records were updated in your inventory before the failure.");
    }
    return {text, QString::fromLatin1(kPriceListName) + QStringLiteral(" Not Readable"),
            Buttons::Ok, Icon::Critical, Answer::Ok};
}

MessageBoxSpec inventoryNotUpdatedMessage(const QString& file, std::int16_t status,
                                          std::int32_t written, std::int32_t inDoubt) {
    // The error screen's words for the status, or the engine's where it has none.
    const auto latin1 = [](std::string_view v) {
        // A string_view need not end in a null character, so the length is passed along.
        return QString::fromLatin1(v.data(), static_cast<qsizetype>(v.size()));
    };
    // Trimmed first, so that an entry of nothing but blanks counts as empty and the engine's
    // meaning is used instead.
    QString meaning = latin1(StatusText(status)).trimmed();
    if (meaning.isEmpty()) meaning = latin1(statusMeaning(status));
    // Added only where it is missing, since either source may already end its words with a period.
    if (!meaning.endsWith(u'.')) meaning += u'.';
    QString text = QStringLiteral("The inventory file could not be written.  ") + file +
                   QStringLiteral(": status ") + QString::number(status) + QStringLiteral(", ") +
                   meaning + QStringLiteral("  ");
    // Three cases: 5 written gives "5 Records were updated"; 0 written with 3 in doubt gives "No
    // record is known to have been updated"; 0 and 0 gives "No record was changed". The middle one
    // keeps the box from promising an untouched file when a commit's fate is unknown.
    text += written > 0
                ? QString::number(written) +
                      QStringLiteral(" Records were updated in your inventory before the failure.")
            : inDoubt > 0 ? QStringLiteral("No record is known to have been updated.")
                          : QStringLiteral("No record was changed.");
    // Follows either of the first two sentences: 5 written and 3 in doubt tells of both, and the 3
    // are not counted in the 5.
    if (inDoubt > 0) {
        text += QStringLiteral("  The inventory may also hold the ") + QString::number(inDoubt) +
                QStringLiteral(
                    " Records of the last commit: the server did not say whether it kept them.");
    }
    return {text, QStringLiteral("Inventory Not Updated"), Buttons::Ok, Icon::Critical, Answer::Ok};
}

MessageBoxSpec keptJournalMessage(const QString& file, const QStringList& journals) {
    // Needs at least one journal, as the names are joined straight after the colon. `file` goes
    // into the command the operator is told to run, so it must be a path that kxutil can use.
    return {QStringLiteral("A journal of the inventory file was set aside and not applied: ") +
                journals.join(QStringLiteral(", ")) +
                QStringLiteral(".\r\rIt holds the last writes of a program that was stopped "
                               "(a crash, a power cut) before another file was put in the "
                               "inventory's place, such as a backup.  Until it is decided on, "
                               "Start writes nothing.\r\rTo decide, run:  kxutil kept ") +
                file +
                QStringLiteral("  (it lists the journal; --apply NAME applies it, --dismiss NAME "
                               "keeps the inventory as it is)."),
            QStringLiteral("Journal Set Aside"), Buttons::Ok, Icon::Warning, Answer::Ok};
}

MessageBoxSpec keptJournalRefusal(const QString& file, const QStringList& journals,
                                  const QString& title) {
    // Says that no record was changed, so it fits only a refusal made before the first write.
    // keptJournalMessage() is the milder warning and explains what such a journal is.
    return {QStringLiteral("The inventory was not updated: a journal set aside beside it has not "
                           "been decided on: ") +
                journals.join(QStringLiteral(", ")) + QStringLiteral(".\r\rRun  kxutil kept ") +
                file +
                QStringLiteral("  to apply it or dismiss it, then start again.  No record was "
                               "changed."),
            title, Buttons::Ok, Icon::Critical, Answer::Ok};
}

MessageBoxSpec settingsUnreadableMessage(const QString& why) {
    // `why` opens the sentence and gets its period here, so it should start like a sentence and
    // end without one.
    return {why + QStringLiteral(".\r\rThe program goes on with the default settings; the data "
                                 "folder and the drives may not be this store's."),
            QStringLiteral("Settings Not Read"), Buttons::Ok, Icon::Warning, Answer::Ok};
}

MessageBoxSpec settingNotSavedMessage(const QString& what, const QString& why) {
    // `what` is set between "The" and "was not saved", so it is a bare noun such as "data folder";
    // `why` has no final period.
    return {QStringLiteral("The %1 was not saved: %2.").arg(what, why),
            QStringLiteral("Setting Not Saved"), Buttons::Ok, Icon::Warning, Answer::Ok};
}

MessageBoxSpec reportNotWrittenMessage(const QString& why) {
    // Here `why` is a whole sentence with its own period: nothing but a line break follows it.
    return {QStringLiteral("The report of this update could not be written.  ") + why +
                QStringLiteral("\r\rThe inventory is as the update left it; the change journal "
                               "keeps the update, and Last Update Report shows it."),
            QStringLiteral("Report Not Written"), Buttons::Ok, Icon::Warning, Answer::Ok};
}

MessageBoxSpec endNotRecordedMessage(const QString& why) {
    // As in reportNotWrittenMessage(), `why` must bring its own period.
    return {
        QStringLiteral("The end of this update could not be recorded in the change journal.  ") +
            why +
            QStringLiteral("\r\rThe inventory is as the update left it.  Until its end is "
                           "recorded, the journal shows the update as never ended."),
        QStringLiteral("Update End Not Recorded"), Buttons::Ok, Icon::Warning, Answer::Ok};
}

MessageBoxSpec inventoryNotOpenMessage(const QString& title) {
    // The title is the caller's, so that one text can serve several menu items.
    return {QStringLiteral("The inventory file is not open.  Use the Options Menu to choose your "
                           "inventory location."),
            title, Buttons::Ok, Icon::Critical, Answer::Ok};
}

MessageBoxSpec noRunMessage(const QString& title) {
    return {QStringLiteral("No update has been made on this inventory since it has kept a "
                           "journal of its updates."),
            title, Buttons::Ok, Icon::Information, Answer::Ok};
}

MessageBoxSpec undoCompleteMessage(std::int64_t restored, std::int64_t leftAlone,
                                   const QString& reportPath) {
    QString text = QString::number(restored) +
                   QStringLiteral(" Records were restored to their values before the update.");
    // With 12 restored and 3 left alone, both sentences appear; with none left alone, the first
    // stands by itself.
    if (leftAlone > 0) {
        text += QStringLiteral("  ") + QString::number(leftAlone) +
                QStringLiteral(" Records changed since the update were left as they are.");
    }
    // An empty path means there is no report to name, and the line is left out.
    if (!reportPath.isEmpty()) text += QStringLiteral("\r\rReport: ") + reportPath;
    return {text, QStringLiteral("Undo Complete"), Buttons::Ok, Icon::None, Answer::Ok};
}

MessageBoxSpec undoCancelledMessage(std::int64_t restored, const QString& reportPath) {
    // Takes no count of records left alone: "the others" covers whatever was not restored before
    // the cancel.
    QString text = QStringLiteral("The undo was cancelled after ") + QString::number(restored) +
                   QStringLiteral(" Records were restored; the others keep the update's values.");
    if (!reportPath.isEmpty()) text += QStringLiteral("\r\rReport: ") + reportPath;
    return {text, QStringLiteral("Undo Cancelled"), Buttons::Ok, Icon::Warning, Answer::Ok};
}

MessageBoxSpec undoRefusedMessage(const QString& why) {
    // "Nothing was changed" is fixed text, so an undo that has already restored records must end
    // in undoCancelledMessage() or another box. `why` comes without its period.
    return {QStringLiteral("The last update cannot be undone: ") + why +
                QStringLiteral(".  Nothing was changed."),
            QStringLiteral("Undo Last Update"), Buttons::Ok, Icon::Critical, Answer::Ok};
}

}  // namespace kx
