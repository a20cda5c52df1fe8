/*
 * Turns the status of a table operation into a reaction and into the 0, 1 or 2 that the caller's
 * loop acts on. CheckStatus settles success and the quiet lock retries first, then clears the
 * retry counter, may turn an I/O error into the missing-folder case, and passes the rest to a
 * fixed message, the folder prompt or the installed error screen. The counter and the screen
 * pointer belong to the process, so a retry run by one caller uses up the same allowance as
 * another's.
 */
#include "recordmgr/check_status.h"

#include <QtGlobal>

#include "engine/status.h"
#include "platform/dialogs.h"
#include "platform/event_pump.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/windows.h"
#include "recordmgr/exist.h"

namespace kx {
namespace {

// Quiet retries of a locked record before the operator is asked.
constexpr std::int16_t kQuietLockRetries = 11;

const QString kMessage9 = QStringLiteral(
    "The Record Manager has reported that you have gone to the end of the file.  There may not "
    "be any records in this file.  If you are sure that there are records in this file try the "
    "operation again.");
const QString kMessage11 = QStringLiteral(
    "The Record Manager has reported that the file name is  Invalid.  If you are on a networked "
    "system, then please make sure that you are still connected to the network drive  and you "
    "are logged into it.  This could also mean that an Alias that you have set up is invalid.  "
    "Please check the Data Storage Location in the Configuration Program (KXCONFIG).");
const QString kMessage80 = QStringLiteral(
    "This Record can not be saved because it has been modified by another process since you "
    "retrieved it.  You will have to reload this record and re-apply any changes again!");
const QString kMessage84 = QStringLiteral(
    "The Record Manager has reported that this record is in use on another process!  Please "
    "check the other work stations or processes and unlock the record.");
const QString kMessage85 = QStringLiteral(
    "The Record Manager has reported that the File is locked by another process! Choose Retry "
    "to try again.");
const QString kDataFolderPrompt = QStringLiteral(
    "Kestrix requires a drive letter or a valid UNC \r\npath. Add a Logical Drive Letter or "
    "enter a valid UNC Path (ie. C:\\POS\\DATA\\  or \\\\server\\c-drive\\pos\\data\\) ");

void stopMessage(const QString& text, const QString& title) {
    dialogs().messageBox({text, title, Buttons::Ok, Icon::Critical, Answer::Ok});
}

// Only an explicit Retry repeats the operation; whatever else the dialog returns counts as giving
// up.
std::int16_t lockedMessage(const QString& text) {
    const Answer a = dialogs().messageBox({text, QStringLiteral("Record Locked"),
                                           Buttons::RetryCancel, Icon::Critical, Answer::Retry});
    return a == Answer::Retry ? kRepeat : kGiveUp;
}

// Asks until the operator names a folder that holds "ZPASS.BTR", or gives no answer,
// which closes the program.
std::int16_t askForDataFolder() {
    QString folder;
    for (;;) {
        folder = dialogs().inputBox(
            {kDataFolderPrompt, QStringLiteral("Invalid Path to Data"), QString()});
        if (folder.isEmpty()) {
            // Closing the last window only queues the quit, so control comes back here and the
            // caller still needs an answer: 0, which ends its loop. A window that refuses to close
            // keeps the program running.
            LoadedWindows::instance().unloadAll();
            return kNothingToRepeat;
        }
        // The file name is joined on directly: without this, "C:\POS" would be tested as
        // "C:\POSZPASS.BTR".
        if (!folder.endsWith(QLatin1Char('\\'))) folder += QLatin1Char('\\');
        if (Exist(folder + QStringLiteral("ZPASS.BTR")) == -1) break;
    }
    // Saved for the rest of the suite; this program does not read it back.
    settings().save(QStringLiteral("POS"), QString(), QStringLiteral("AltPath"), folder);
    return kNothingToRepeat;
}

// Null until setErrorScreen is called; borrowed, so nothing here deletes it.
ErrorScreen* installedScreen = nullptr;

std::int16_t showErrorScreen(Operation operation, std::int16_t status, const QString& path,
                             TableControl& table) {
    if (!installedScreen) {
        qWarning("CheckStatus: no error screen installed; status %d on %s is not repeated", status,
                 qUtf8Printable(path));
        return kNothingToRepeat;
    }
    // Both the index and the length count from the start: in "C:\POS\X.BTR" the last separator is
    // at 6, and left(7) keeps "C:\POS\".
    const qsizetype lastSeparator = path.lastIndexOf(QLatin1Char('\\'));
    const ErrorScreenRequest request{
        operation,
        status,
        path,
        lastSeparator < 0 ? QString() : path.left(lastSeparator + 1),
        QStringLiteral("C:\\KESTRIX"),
        table.Field(0),
    };
    return installedScreen->askRetry(request) ? kRepeat : kNothingToRepeat;
}

}  // namespace

void setErrorScreen(ErrorScreen* screen) { installedScreen = screen; }

// Handed out by reference, so CheckStatus and its callers read and reset the same counter.
std::int16_t& LockRetryCount() {
    static std::int16_t count = 0;
    return count;
}

std::int16_t CheckStatus(Operation operation, TableControl& table) {
    std::int16_t status = table.StatusCode();
    const QString path = table.FilePath();
    std::int16_t& retries = LockRetryCount();

    if (status == status::Success) {
        retries = 0;
        return kNothingToRepeat;
    }
    // With the counter at 0 to 10 the record is retried quietly, eleven times in a row; the
    // twelfth 84 finds 11 and falls through to the operator's message.
    if (status == status::RecordInUse && retries < kQuietLockRetries) {
        eventPump().yield();
        ++retries;
        return kRepeat;
    }
    // Cleared before the operator is asked, so that choosing Retry buys another eleven quiet
    // attempts.
    retries = 0;
    // Has to come before the switch, which picks the reaction by the changed value. Only the local
    // copy changes: the table still reports 2. When the file does exist, 2 stays and reaches the
    // error screen through the default case.
    if (status == status::IoError && Exist(path) != -1) status = status::DirectoryError;

    switch (status) {
        case status::DirectoryError:
            return askForDataFolder();
        case status::EndOfFile:
            stopMessage(kMessage9, QStringLiteral("End of File Found"));
            return kGiveUp;
        case status::InvalidFileName:
            stopMessage(kMessage11,
                        QStringLiteral("File Name (") + path + QStringLiteral(") is invalid"));
            return kGiveUp;
        case status::Conflict:
            stopMessage(kMessage80, QStringLiteral("Record Manager Conflict"));
            return kGiveUp;
        case status::RecordInUse:
            return lockedMessage(kMessage84);
        case status::FileInUse:
            return lockedMessage(kMessage85);
        default:
            return showErrorScreen(operation, status, path, table);
    }
}

}  // namespace kx
