#pragma once
// The rows a change makes, as the report, the preview and the undo show them: one row a
// field whose bytes changed, its cost and price changes flagged; and where rows go (a
// list in the window, a CSV file, or nowhere when they are only counted). Made millions
// of times a run, so the row making stays inline here. No widgets.

#include <QString>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/change_list.h"
#include "engine/dictionary.h"
#include "engine/field.h"
#include "engine/record_file.h"
#include "platform/codepage.h"

namespace kx {

// The rows of one record's change: a row for every field whose bytes differ, its cost
// and price changes flagged where they want a look. Their texts are formatted into
// buffers kept from record to record, so that a run's millions of rows cost next to no
// allocations. Counts the flagged records as it goes.
class FieldRows {
public:
    // `changePercent`: a cost or price moving by more than this share of its old value
    // is flagged; 0 flags no such move.
    FieldRows(const TableDef& table, double changePercent)
        : table_(table),
          item_(table.findField("Item Number")),
          store_(table.findField("Store Number")),
          style_(table.findField("Style")),
          cost_(table.findField("Replacement Cost")),
          changePercent_(changePercent) {
        for (const FieldDef& f : table.fields) {
            Money money = Money::None;
            if (f.name == "Resale Price" || f.name == "MSRP") money = Money::Price;
            if (f.name == "Replacement Cost" || f.name == "Current Cost") money = Money::Cost;
            // As a QString would carry it: a name that is not UTF-8 gets U+FFFD.
            columns_.push_back({QString::fromStdString(f.name).toStdString(), money});
        }
        flagged_.changePercent = changePercent;
        beyondText_ = ", more than " + QString::number(changePercent, 'g', 6).toStdString() + "%";
    }

    // Hands `each` a row for every field whose bytes differ; the row's texts hold until
    // `each` returns.
    template <typename Each>
    void rows(std::int64_t line, ByteView before, ByteView after, Each&& each) {
        const CodePage& cp = CodePage::system();
        ChangeRow row;
        row.line = line;
        row.item = text(item_, after, cp, itemText_);
        row.store = text(store_, after, cp, storeText_);
        row.style = text(style_, after, cp, styleText_);
        costRead_ = false;
        Flags record;
        for (std::size_t i = 0; i < table_.fields.size(); ++i) {
            const FieldDef& f = table_.fields[i];
            const auto at = static_cast<std::size_t>(f.offset);
            const auto size = static_cast<std::size_t>(f.size);
            if (at + size > before.size() || at + size > after.size() ||
                sameBytes(before.data() + at, after.data() + at, size)) {
                continue;
            }
            row.field = columns_[i].name;
            row.oldValue = text(&f, before, cp, oldText_);
            row.newValue = text(&f, after, cp, newText_);
            row.note = {};
            row.flag = {};
            row.warning = false;
            if (columns_[i].money != Money::None) {
                const Flags flags = flag(row, columns_[i].money, after, cp);
                record.zeroPrice |= flags.zeroPrice;
                record.belowCost |= flags.belowCost;
                record.bigChange |= flags.bigChange;
            }
            each(row);
        }
        if (record.zeroPrice || record.belowCost || record.bigChange) ++flagged_.records;
        if (record.zeroPrice) ++flagged_.zeroPrice;
        if (record.belowCost) ++flagged_.belowCost;
        if (record.bigChange) ++flagged_.bigChange;
    }

    // The records flagged by rows() so far.
    const FlagCounts& flagged() const { return flagged_; }

    // The record's item, store and style, for a row about the record as a whole.
    void describe(ByteView record, ChangeEntry& e) const {
        const CodePage& cp = CodePage::system();
        const auto text = [&](const FieldDef* f) {
            return f ? QString::fromStdString(readField(*f, record, cp)) : QString();
        };
        e.item = text(item_);
        e.store = text(store_);
        e.style = text(style_);
    }

private:
    enum class Money { None, Cost, Price };
    struct Column {
        std::string name;  // as the rows show it
        Money money;       // a cost or a price: its change may be flagged
    };
    struct Flags {
        bool zeroPrice = false, belowCost = false, bigChange = false;
    };

    // Most fields are a few bytes: compared here, a word at a time, not by a call each.
    static bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
        for (; size >= 8; a += 8, b += 8, size -= 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            if (x != y) return false;
        }
        for (; size > 0; ++a, ++b, --size) {
            if (*a != *b) return false;
        }
        return true;
    }

    static std::string_view text(const FieldDef* f, ByteView record, const CodePage& cp,
                                 std::string& into) {
        into.clear();
        if (f) appendField(*f, record, cp, into);
        return into;
    }

    // A price that becomes 0 or less than the record's new cost, and a cost or price that
    // moves by more than the set share, get the row's flags and their words in its note.
    // A price set to 0 is flagged as that alone: it is always a move of the whole price.
    Flags flag(ChangeRow& row, Money money, ByteView after, const CodePage& cp) {
        Flags flags;
        const auto value = number(row.newValue);
        if (!value) return flags;
        flagText_.clear();
        noteText_.clear();
        const auto add = [this](std::string_view flag, std::string_view words) {
            if (!flagText_.empty()) flagText_ += ' ';
            flagText_ += flag;
            if (!noteText_.empty()) noteText_ += "; ";
            noteText_ += words;
        };
        if (money == Money::Price && *value == 0) {
            flags.zeroPrice = true;
            add(kFlagZeroPrice, "the new price is 0");
        } else {
            if (money == Money::Price && cost_) {
                if (!costRead_) text(cost_, after, cp, costText_);
                costRead_ = true;
                const auto cost = number(costText_);
                if (cost && *value < *cost) {
                    flags.belowCost = true;
                    wordsText_.assign("the new price is below the new cost (")
                        .append(costText_)
                        .append(")");
                    add(kFlagBelowCost, wordsText_);
                }
            }
            const auto old = number(row.oldValue);
            // A move from 0 has no share: the current cost is set where it is still 0.
            if (changePercent_ > 0 && old && *old != 0 &&
                std::fabs(*value - *old) * 100 > changePercent_ * std::fabs(*old)) {
                flags.bigChange = true;
                appendPercent(wordsText_.assign("a change of "),
                              (*value - *old) / std::fabs(*old) * 100);
                wordsText_.append(beyondText_);
                add(kFlagBigChange, wordsText_);
            }
        }
        if (flagText_.empty()) return flags;
        row.warning = true;
        row.flag = flagText_;
        row.note = noteText_;
        return flags;
    }

    // "+400%", "-62%"; to a tenth where the whole number would hide that it is beyond the
    // set share ("+50.4%" beyond 50).
    // Millions of rows may be flagged: formatted into the buffer, no QString.
    void appendPercent(std::string& into, double share) const {
        const bool whole = std::fabs(std::round(share)) > changePercent_;
        char text[48];
        const int n = std::snprintf(text, sizeof text, whole ? "%+.0f%%" : "%+.1f%%", share);
        if (n > 0)
            into.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text));
    }

    // A field's text as a number (the engine writes them plain: "-12.50", "0"); none
    // for any other text. Millions of rows go through here, so no locale and no QString.
    static std::optional<double> number(std::string_view text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        double v = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
        return v;
    }

    const TableDef& table_;
    const FieldDef* item_;
    const FieldDef* store_;
    const FieldDef* style_;
    const FieldDef* cost_;
    const double changePercent_;
    std::vector<Column> columns_;  // in the order of table_.fields
    bool costRead_ = false;        // the record's new cost read into costText_
    FlagCounts flagged_;
    std::string beyondText_;  // ", more than 50%"
    std::string itemText_, storeText_, styleText_, oldText_, newText_, costText_, flagText_,
        noteText_, wordsText_;
};

// The rows about a note of the run: a style no record has, a line not read.
ChangeEntry unmatchedEntry(std::int64_t line, const QString& style);
ChangeEntry unreadEntry(std::int64_t line, const QString& why);

// Where a run's rows go: a list shown in the window, or a CSV file.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual bool add(const ChangeEntry& e) = 0;
    virtual bool add(const ChangeRow& row) = 0;
};

class ListSink : public RowSink {
public:
    explicit ListSink(ChangeList& list) : list_(list) {}
    bool add(const ChangeEntry& e) override { return list_.add(e); }
    bool add(const ChangeRow& row) override { return list_.add(row); }

private:
    ChangeList& list_;
};

class CsvSink : public RowSink {
public:
    explicit CsvSink(CsvWriter& csv) : csv_(csv) {}
    bool add(const ChangeEntry& e) override { return csv_.write(e); }
    bool add(const ChangeRow& row) override { return csv_.write(row); }

private:
    CsvWriter& csv_;
};

// Rows only counted: a check keeps none.
class DropSink : public RowSink {
public:
    bool add(const ChangeEntry&) override { return true; }
    bool add(const ChangeRow&) override { return true; }
};

}  // namespace kx
