#pragma once
// Where a report may go, and the one way every report is written: a run's report (in
// the data folder's Reports, or --report FILE), a dry run's preview and the window's
// Save as CSV. A report goes to a new name or over an earlier report, known by its
// first line (the CSV header, this version's or an earlier one's) and never by its name
// or times; never over a record file
// or any other file, never to a device, a pipe or a folder, never through a symbolic
// link (its own name's or its folder's). It is written beside its place under a
// temporary name and renamed there once whole and synced, so that a kill or a full disk
// leaves the earlier report or nothing, never part of one.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <string>

namespace kx {

// "-", the name that means standard output (--report -).
bool isStandardOutput(const QString& path);

// Why no report may be written to `path` (a local path), as a phrase for after the
// path ("it is a record file, not a report"), or empty when one may: nothing is there,
// or an earlier report is. A folder that does not exist yet is no refusal; standard
// output is never refused.
QString reportTargetRefusal(const QString& path);

// Removes the run reports in `folder` whose names say they began before `before`: only a
// name a run gives its report (CostUpdate-YYYYMMDD-HHMMSS.csv, or -N.csv for a second in
// the same second) of a real time, a regular file reached through no link, whose first
// line is a report's header. The age is the name's alone, never the file's times. A file
// is set aside under a name of its own and looked at again before it goes, so that only
// the report looked at is removed. Gives the names removed; `failures` gets a sentence
// for each report that could not be ("... cannot be removed: Permission denied"). A folder
// that does not exist holds nothing to remove.
QStringList removeReportsBefore(const QString& folder, const QDateTime& before,
                                QStringList* failures);

// One report being written. Not copyable; a report not committed is dropped with the
// object, its temporary file removed.
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Starts the report at `path` (its folder must exist), or on standard output for
    // "-": the target checked as reportTargetRefusal does, then a temporary file made
    // beside it (O_EXCL). False with `why` (the refusal, or the system's reason) when it
    // cannot be started; nothing is then written.
    bool open(const QString& path, QString* why);
    // Appends `size` bytes. False once a write has failed; commit() then says why.
    bool write(const char* data, std::size_t size);
    // Puts the whole report in place: the file synced, the target checked again, the
    // file renamed over it, the folder synced. On standard output, says whether every
    // write went out. False with `why` when a write failed or the report could not be
    // put in place; the temporary file is then removed and the target is as it was.
    bool commit(QString* why);

private:
    bool fail(QString* why, const QString& reason);
    void discard();

    int folder_ = -1;  // the open folder of the target
    int file_ = -1;    // the temporary file, or standard output
    std::string folderPath_, name_, temporary_;
    bool standardOutput_ = false;
    int writeError_ = 0;  // errno of the first write that failed
};

}  // namespace kx
