/*
 * Collects a preview's changed records and notes in one of two batches while a background task
 * writes the other to the sink in the order they came. A full batch is handed on and the two swap
 * roles, with at most one task at work. After the sink refuses an entry, ok_ turns false and later
 * entries are dropped. finish() must come last: it writes the remainder and reports the result.
 */
#include "app/preview_log.h"

#include <QString>
#include <utility>

#include "engine/dictionary.h"
#include "engine/record_file.h"

namespace kx {

PreviewLog::PreviewLog(const TableDef* table, double changePercent, RowSink& sink,
                       ChangeCounts& counts)
    : sink_(sink), counts_(counts) {
    // Without a table changes are ignored, but notes are still written.
    if (table) fields_.emplace(*table, changePercent);
}

PreviewLog::~PreviewLog() {
    if (made_.valid()) made_.wait();  // the batch refers to this; what it threw is dropped
}

void PreviewLog::change(std::int64_t line, const QByteArray& before, const QByteArray& after) {
    if (!fields_ || !ok_) return;
    Batch& batch = batches_[filling_];
    // Records are reused between batches; `size` tells how many count.
    if (batch.size == batch.records.size()) batch.records.emplace_back();
    Batch::Record& to = batch.records[batch.size++];
    to.line = line;
    to.before.assign(before.constData(), before.constData() + before.size());
    to.after.assign(after.constData(), after.constData() + after.size());
    if (batch.size == kBatchRecords) handOn();
}

std::int16_t PreviewLog::unmatched(std::int64_t line, const std::string& style) {
    note(unmatchedEntry(line, QString::fromStdString(style)));
    return 0;
}

std::int16_t PreviewLog::unread(std::int64_t line, const std::string& why) {
    if (counts_.unreadLines.size() < kUnreadLinesKept) counts_.unreadLines.push_back(line);
    note(unreadEntry(line, QString::fromStdString(why)));
    return 0;
}

bool PreviewLog::finish() {
    handOn();
    waitForRows();
    // Read only after the wait, because the task works on fields_ too.
    if (fields_) counts_.flagged = fields_->flagged();
    return ok_;
}

void PreviewLog::note(ChangeEntry e) {
    if (!ok_) return;
    Batch& batch = batches_[filling_];
    // After three changes a note gets 3, so keep() writes it ahead of records[3].
    batch.notes.push_back({batch.size, std::move(e)});
    if (batch.notes.size() == kBatchRecords) handOn();
}

void PreviewLog::waitForRows() {
    // get() stands first so that it always runs: it empties the future and rethrows what the task
    // threw.
    if (made_.valid()) ok_ = made_.get() && ok_;
}

void PreviewLog::handOn() {
    // The other batch is free to refill only once its task has ended.
    waitForRows();
    Batch& batch = batches_[filling_];
    if (ok_ && (batch.size > 0 || !batch.notes.empty())) {
        made_ = std::async(std::launch::async, [this, &batch] { return keep(batch); });
    }
    filling_ = 1 - filling_;
    batches_[filling_].size = 0;
    batches_[filling_].notes.clear();
}

bool PreviewLog::keep(const Batch& batch) {
    const auto view = [](const std::vector<char>& a) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
    };
    bool ok = true;
    auto note = batch.notes.begin();
    for (std::size_t i = 0; i < batch.size && ok; ++i) {
        for (; note != batch.notes.end() && note->before == i && ok; ++note) {
            ok = sink_.add(note->entry);
        }
        const Batch::Record& r = batch.records[i];
        fields_->rows(r.line, view(r.before), view(r.after),
                      [&](const ChangeRow& row) { ok = sink_.add(row) && ok; });
    }
    // Notes that came after the last change.
    for (; note != batch.notes.end() && ok; ++note) ok = sink_.add(note->entry);
    return ok;
}

}  // namespace kx
