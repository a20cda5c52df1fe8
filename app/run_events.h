#pragma once
// The event-log entries of update runs, so that an IT person finds a night's runs where
// he looks (journalctl -t KESTRIX, or the file KESTRIX_EVENTLOG_FILE names): one entry at
// the end of every run, source KESTRIX, its words as the run's summary says them and its
// facts as fields of their own (store folder, run number, counts, reason).

#include <QString>
#include <cstdint>
#include <vector>

#include "eventlog/event_log.h"

namespace kx {

struct FlagCounts;
struct RunSummary;

// The one line that sums up a run: "K:\Data\inventory.btr: completed; 3 records written
// (2 changed, 1 unchanged); 2 styles matched, 1 unmatched; 1 lines not read; 0 flagged
// (0 with a price of 0, 0 below cost, 0 changed by more than 50%); journal run 1; report
// PATH". The batch run's summary, and the words of a run's event.
QString runSummaryText(const QString& inventoryPath, const RunSummary& summary);
// The flagged part of it: "64 flagged (64 with a price of 0, 0 below cost, 0 changed by
// more than 50%)"; the last count only where such changes are looked for.
QString flaggedSummaryText(const FlagCounts& flagged);

// The entries' identifiers.
inline constexpr std::uint32_t kEventRunCompleted = 100;   // every record written
inline constexpr std::uint32_t kEventRunStopped = 101;     // the guards stopped it, or would
inline constexpr std::uint32_t kEventRunIncomplete = 102;  // records not written, or no report
inline constexpr std::uint32_t kEventRunNotStarted = 103;  // settings, inventory, list, options
inline constexpr std::uint32_t kEventSettingsUnreadable = 104;  // POS.ini exists, cannot be read
inline constexpr std::uint32_t kEventPriceListMissing = 105;    // the price list is not there

// The event log's types, as the suite's entries use them.
enum class EventType : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

class RunEvent {
public:
    RunEvent(EventType type, std::uint32_t id, QString message);

    // A field (EventField's name rules); an empty text is left out.
    RunEvent& field(const char* name, const QString& text);
    RunEvent& field(const char* name, std::int64_t number);
    // The run's counts, journal run (when it has one), flagged records and report. Of a
    // check or a preview, which wrote nothing: its records to change, and none written.
    enum class Counted { Written, Checked };
    RunEvent& counts(const RunSummary& summary, Counted counted = Counted::Written);

    // Into the event log under KESTRIX; true when the log took it.
    bool write() const;

private:
    EventType type_;
    std::uint32_t id_;
    QString message_;
    EventFields fields_;
};

}  // namespace kx
