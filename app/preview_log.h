#pragma once
// What a preview's dry run tells: the rows of every change it would make and its notes,
// kept in the run's order in a row sink. Used by the run session only.

#include <QByteArray>
#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/change_list.h"
#include "app/change_rows.h"
#include "app/update_run.h"

namespace kx {

// A preview's rows go into its sink. Making the rows and keeping them takes about as
// long as the dry run's reads, so a batch of the run's records has its rows made and
// kept on a second thread while the run reads the next: the preview takes little longer
// than the run alone. The rows keep the run's order; the sink is only ever used by one
// thread at a time, and by none once finish() returns.
class PreviewLog : public RunLog {
public:
    // Without a table no rows are made: the notes alone are kept.
    PreviewLog(const TableDef* table, double changePercent, RowSink& sink, ChangeCounts& counts);
    ~PreviewLog() override;
    PreviewLog(const PreviewLog&) = delete;
    PreviewLog& operator=(const PreviewLog&) = delete;

    void change(std::int64_t line, const QByteArray& before, const QByteArray& after) override;
    std::int16_t unmatched(std::int64_t line, const std::string& style) override;
    std::int16_t unread(std::int64_t line, const std::string& why) override;
    // Keeps the rows not yet kept and counts the flagged records; false when the sink
    // refused a row.
    bool finish();

private:
    // The run's records and notes in the order the run told them: each note goes before
    // the record numbered `before`. Handed on at kBatchRecords of either.
    struct Batch {
        struct Record {
            std::int64_t line = 0;
            std::vector<char> before, after;
        };
        struct Note {
            std::size_t before = 0;
            ChangeEntry entry;
        };
        std::vector<Record> records;  // the first `size` used; their buffers kept
        std::size_t size = 0;
        std::vector<Note> notes;
    };
    static constexpr std::size_t kBatchRecords = 4096;

    void note(ChangeEntry e);
    void waitForRows();
    void handOn();
    bool keep(const Batch& batch);

    std::optional<FieldRows> fields_;  // none without a table: no rows to show
    RowSink& sink_;
    ChangeCounts& counts_;
    bool ok_ = true;  // false once the list refused a row; no more are handed on
    std::array<Batch, 2> batches_;
    int filling_ = 0;
    std::future<bool> made_;  // the rows of the batch handed on
};

}  // namespace kx
