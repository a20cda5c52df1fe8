#pragma once
// A journalled run's rows, as its report shows them: read from the journal while the
// rows of the batch read before are made on a second thread, and written as the run's
// report, loaded into a list for the window, or only counted; and where a data folder's
// reports go. Each call that can fail answers false with the reason in `why`. No widgets.

#include <QDateTime>
#include <QString>
#include <cstdint>

#include "app/change_list.h"

namespace kx {

class VAccess;

// A journalled run's rows (as the report writes them) into a change list, with its
// counts. False with `why` when the journal cannot be read.
bool loadJournalRun(VAccess& inventory, std::int64_t run, ChangeList& into, QString* why);
// The report of a journalled run, written to `path` ("-": standard output), its folder
// made when missing. False with `why`; nothing is then at `path` that was not before.
// `flagged`, when given, gets the run's flagged records (read whenever the journal is).
bool writeRunReport(VAccess& inventory, std::int64_t run, const QString& path, QString* why,
                    FlagCounts* flagged = nullptr);
// The flagged records of a journalled run, with no report written. False with `why`.
bool countFlaggedChanges(VAccess& inventory, std::int64_t run, FlagCounts& flagged, QString* why);

// The folder of a data folder's reports, a local path: Reports in the data folder, or on
// this machine for a data folder on a server.
QString reportsFolder(const QString& dataFolder);
// The default report path of a run that started at `started` (local time).
QString defaultReportPath(const QString& dataFolder, const QDateTime& started);

}  // namespace kx
