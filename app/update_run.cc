#include "app/update_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "app/price_list.h"
#include "app/run_plan.h"
#include "engine/dictionary.h"
#include "engine/field.h"
#include "engine/record_file.h"
#include "engine/server_location.h"
#include "platform/codepage.h"
#include "platform/event_pump.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "recordmgr/vaccess.h"

namespace kx {
namespace {

constexpr std::int16_t kStyleKey = 7;

// A line of the plan: its number (8 bytes), cost and retail price (4 each), which price
// fields took its texts (1), then the fields' bytes and the style's.
constexpr std::size_t kLineNumberAt = 0;
constexpr std::size_t kLineCostAt = 8;
constexpr std::size_t kLineRetailAt = 12;
constexpr std::size_t kLineEncodedAt = 16;
constexpr std::size_t kLineFieldsAt = 17;
enum PriceSlot { kReplacementCost, kCurrentCost, kResale, kMsrp };

// A read that neither found a record nor ran out of them: an I/O error, a server gone,
// a lock that could not be had. Passing over it would leave the style's records behind
// in silence, so it ends the run as a failed write does. A table that is not open at
// all finds nothing, as it always has.
bool readFailed(Status s) {
    return s != status::Success && s != status::KeyNotFound && s != status::EndOfFile &&
           s != status::NotOpen;
}

QChar nextSpinner(QChar c) {
    switch (c.unicode()) {
        case u'|':
            return u'/';
        case u'/':
            return u'-';
        case u'-':
            return u'\\';
        default:
            return u'|';
    }
}

}  // namespace

UpdateRun::UpdateRun(VAccess& inventory, RunHost& host, std::int16_t storeLimit, bool markupMode,
                     int lockWaitMs, RunLog* log, bool dryRun)
    : inventory_(inventory),
      host_(host),
      storeLimit_(storeLimit),
      markupMode_(markupMode),
      lockWaitMs_(lockWaitMs),
      log_(log),
      dryRun_(dryRun) {}

RunOutcome UpdateRun::apply(PriceListReader& prices, std::int64_t totalBytes) {
    RunOutcome outcome;
    spinner_ = u'|';
    written_ = pending_ = inDoubt_ = 0;
    writtenChanged_ = pendingChanged_ = 0;
    commits_ = 0;
    stylesMatched_ = stylesUnmatched_ = linesRead_ = linesUnread_ = 0;
    gaveUp_ = false;
    failedStatus_ = status::Success;
    inventory_.setKeyIndex(kStyleKey);
    findFields();
    promptWaitMs_ = inventory_.lockWait();
    inventory_.setLockWait(lockWaitMs_);
    // A preview takes no lock: it reads in the caller's snapshot.
    if (!dryRun_) inventory_.setWriteGrouping(true);

    // Without an interval every price line is committed on its own before the next is
    // read, so the list's order is the commit order. On a server the pages are the
    // server's, and a record read again by its position is a round trip of its own. A
    // preview writes nothing.
    if (dryRun_ || commitInterval_.count() == 0 || !inventory_.tableDef() ||
        isServerLocation(localPath(inventory_.FilePath()))) {
        applyInListOrder(prices, totalBytes, outcome);
    } else {
        applyInFileOrder(prices, totalBytes, outcome);
    }
    if (failedStatus_ == status::Success) commitWrites();
    if (!dryRun_) inventory_.setWriteGrouping(false);
    inventory_.setLockWait(promptWaitMs_);

    if (failedStatus_ != status::Success) {
        outcome.end = RunOutcome::End::WriteFailed;
        outcome.writeStatus = failedStatus_;
        outcome.writeError = failedError_;
    } else if (outcome.end != RunOutcome::End::ReadFailed && (gaveUp_ || host_.cancelRequested())) {
        outcome.end = RunOutcome::End::Cancelled;
    }
    outcome.updateCount = written_;
    outcome.inDoubt = inDoubt_;
    outcome.changed = writtenChanged_;
    outcome.unchanged = written_ - writtenChanged_;
    outcome.stylesMatched = stylesMatched_;
    outcome.stylesUnmatched = stylesUnmatched_;
    outcome.linesRead = linesRead_;
    outcome.linesUnread = linesUnread_;
    outcome.commits = commits_;
    return outcome;
}

// The list's next record, counted as read; false at its end, when it fails (said in
// `outcome`) and when Cancel was asked for.
bool UpdateRun::nextLine(PriceListReader& prices, PriceRecord& price, RunOutcome& outcome) {
    const auto read = prices.next(price);
    if (read == PriceListReader::Result::End) return false;
    if (read == PriceListReader::Result::Failed) {
        outcome.end = RunOutcome::End::ReadFailed;
        outcome.readError = prices.error();
        return false;
    }
    if (host_.cancelRequested()) return false;
    ++linesRead_;
    return true;
}

void UpdateRun::applyInListOrder(PriceListReader& prices, std::int64_t totalBytes,
                                 RunOutcome& outcome) {
    PriceRecord price;
    bool going = true;
    while (going) {
        if (!nextLine(prices, price, outcome)) break;
        // The writes so far are committed before the window may act: after this yield a
        // Cancel, a kill or another process finds every record written so far in the
        // file, and no other process waits on us across it. Commits cost far more than
        // the writes, so a group takes price records until its interval is up.
        if (pending_ == 0 || std::chrono::steady_clock::now() - groupStarted_ >= commitInterval_) {
            if (!commitWrites()) break;
            if (totalBytes > 0) {
                host_.progressed(std::min(1.0, static_cast<double>(prices.bytesRead()) /
                                                   static_cast<double>(totalBytes)),
                                 written_);
            }
            eventPump().yield();
        }
        line_ = prices.line();
        if (!dryRun_ && inventory_.isOpen()) inventory_.recordFile().setJournalReference(line_);
        going = applyToStyle(price, QString::fromUtf8(price.Style), prices);
    }
}

void UpdateRun::applyInFileOrder(PriceListReader& prices, std::int64_t totalBytes,
                                 RunOutcome& outcome) {
    RunPlan plan(lineLayout_.size, kRunPlanBudgetBytes);
    plan_ = &plan;
    const auto shareRead = [&] {
        return totalBytes > 0 ? std::min(1.0, static_cast<double>(prices.bytesRead()) /
                                                  static_cast<double>(totalBytes))
                              : 1.0;
    };
    double planFrom = 0;  // the share of the list read before this stretch of the plan
    planGroupStarted_ = std::chrono::steady_clock::now();
    PriceRecord price;
    bool going = true;
    while (going) {
        if (!nextLine(prices, price, outcome)) break;
        // The plan's reads hold the write lock as the writes do (its notes go in its
        // groups), and hand it on as often.
        // The window is served there as well, so that a Cancel while the plan is made
        // ends the run at the next price record, as it would line by line.
        if (const auto now = std::chrono::steady_clock::now();
            now - planGroupStarted_ >= commitInterval_) {
            if (!commitWrites()) break;
            planGroupStarted_ = now;
            eventPump().yieldBeforeWriting();
        }
        line_ = prices.line();
        inventory_.recordFile().setJournalReference(line_);
        linePlanned_ = false;
        going = applyToStyle(price, QString::fromUtf8(price.Style), prices);
        if (going && plan.full()) {
            const double to = shareRead();
            going = writePlan(plan, planFrom, to);
            planFrom = to;
            planGroupStarted_ = std::chrono::steady_clock::now();
        }
    }
    plan_ = nullptr;
    // Lines read before a list that failed are written, as they would be line by line; a
    // stretch planned when Cancel came, the lock was given up or a read failed is not.
    if (!gaveUp_ && failedStatus_ == status::Success && !host_.cancelRequested()) {
        writePlan(plan, planFrom, shareRead());
    }
}

void UpdateRun::findFields() {
    style_ = inventory_.fieldIndex(QStringLiteral("Style"));
    item_ = inventory_.fieldIndex(QStringLiteral("Item Number"));
    store_ = inventory_.fieldIndex(QStringLiteral("Store Number"));
    // The dictionary spells it "Mark Up"; field names match without regard to case.
    markup_ = inventory_.fieldIndex(QStringLiteral("Mark up"));
    for (auto [field, name] : {std::pair{&replacementCost_, QStringLiteral("Replacement Cost")},
                               std::pair{&currentCost_, QStringLiteral("Current Cost")},
                               std::pair{&resale_, QStringLiteral("Resale Price")},
                               std::pair{&msrp_, QStringLiteral("MSRP")}}) {
        field->name = name;
        field->index = inventory_.fieldIndex(name);
    }
    const TableDef* table = inventory_.tableDef();
    const auto sizeOf = [table](int index) {
        return table && index >= 0 ? static_cast<std::size_t>(table->fields[index].size) : 0;
    };
    std::size_t at = kLineFieldsAt;
    for (int i = 0; i < 4; ++i) {
        lineLayout_.fieldAt[i] = at;
        at += sizeOf(priceFields()[i]->index);
    }
    lineLayout_.styleAt = at;
    lineLayout_.size = at + sizeOf(style_);
    styleRecord_.assign(table ? static_cast<std::size_t>(table->spec.recordLength) : 0, 0);
}

void UpdateRun::prepare(PriceField& field, const QString& text) {
    field.text = text;
    field.encoded = field.index >= 0 && inventory_.encodeField(field.index, text, field.bytes);
}

void UpdateRun::put(const PriceField& field) {
    if (field.encoded) {
        inventory_.putFieldBytes(field.index, field.bytes);
    } else {
        setText(field.index, field.name, field.text);
    }
}

// By the field's handle, or by its name when the table lacks it, so that the refusal
// names it.
void UpdateRun::setText(int index, const QString& name, const QString& text) {
    if (index >= 0) {
        inventory_.setField(index, text);
    } else {
        inventory_.setField(name, text);
    }
}

// Compared as Field("Style") reads it; the stored bytes tell it at once when they are
// the style's own.
bool UpdateRun::styleMatches() const {
    if (styleBytesTell_) {
        const ByteView stored = inventory_.fieldBytes(style_);
        if (std::equal(stored.begin(), stored.end(), styleBytes_.begin(), styleBytes_.end())) {
            return true;
        }
    }
    return inventory_.Field(style_) == wantedStyle_;
}

bool UpdateRun::applyToStyle(const PriceRecord& price, const QString& style,
                             const PriceListReader& prices) {
    // The texts put are the same for every record of the style.
    if (price.Cost != 0) {
        const QString cost = singleText(price.Cost);
        prepare(replacementCost_, cost);
        prepare(currentCost_, cost);
    }
    const QString retail = singleText(price.Retail);
    prepare(resale_, retail);
    prepare(msrp_, retail);

    setText(style_, QStringLiteral("Style"), style);
    // Compared as the field holds it: a character the code page lacks is stored as "?"
    // on every path into a record, so the style read back has it so too.
    const std::string stored = CodePage::system().encode(price.Style);
    wantedStyle_ = QString::fromStdString(CodePage::system().decode(stored));
    // The key field as set holds the style's bytes, unless the style does not read back
    // from them (longer than the field, ending in blanks the field drops).
    const ByteView key = inventory_.fieldBytes(style_);
    styleBytes_.assign(key.begin(), key.end());
    styleBytesTell_ = inventory_.Field(style_) == wantedStyle_;

    if (!getEqualWaiting()) return false;
    if (readFailed(inventory_.StatusCode())) {
        writeFailed(inventory_.StatusCode());
        return false;
    }
    // Told once the group holds the lock, so that the note goes with the line's writes.
    if (!noteUnread(prices)) return false;
    const bool found = inventory_.StatusCode() == status::Success;
    bool matched = false;
    while (inventory_.StatusCode() == status::Success && styleMatches() &&
           !host_.cancelRequested()) {
        matched = true;
        if (inChosenStore()) {
            if (!plan_ || !planRecord(price)) {
                writePrices(price);
                showUpdating();
                if (!updateRecord()) return false;
            }
        } else {
            passOver();
        }
        if (const auto next = inventory_.GetNext(); readFailed(next)) {
            writeFailed(next);
            return false;
        }
    }
    if (matched) {
        ++stylesMatched_;
    } else if (!host_.cancelRequested() &&
               (found || inventory_.StatusCode() == status::KeyNotFound)) {
        // Only a search that found no such style says so; a failed one says nothing.
        ++stylesUnmatched_;
        if (log_ && !noted(log_->unmatched(line_, price.Style))) return false;
    }
    return true;
}

bool UpdateRun::noteUnread(const PriceListReader& prices) {
    const auto& p = prices.problems();
    std::string why = p.style;
    const auto add = [&why](const std::string& part) {
        if (!part.empty()) why += (why.empty() ? "" : "; ") + part;
    };
    add(p.cost);
    // The retail price matters only to the retail rule.
    if (host_.retailPriceChecked()) add(p.retail);
    if (why.empty()) return true;
    ++linesUnread_;
    return !log_ || noted(log_->unread(line_, why));
}

// A note the log could not write ends the run as a failed write does.
bool UpdateRun::noted(std::int16_t status) {
    if (status == status::Success) return true;
    writeFailed(status);
    return false;
}

bool UpdateRun::updateRecord() {
    const bool changes = inventory_.bufferChanged();
    if (dryRun_) {
        if (changes && log_) {
            const ByteView current = inventory_.recordFile().currentRecord();
            log_->change(line_,
                         QByteArray(reinterpret_cast<const char*>(current.data()),
                                    static_cast<qsizetype>(current.size())),
                         inventory_.recordBytes());
        }
    } else if (const auto s = inventory_.Update(); s != status::Success) {
        writeFailed(s);
        return false;
    }
    if (pending_++ == 0) groupStarted_ = std::chrono::steady_clock::now();
    if (changes) ++pendingChanged_;
    return true;
}

// Get Equal takes the group's write lock. While other processes keep it, the run
// waits, then asks the host, for as long as the host says to go on.
bool UpdateRun::getEqualWaiting() {
    return getWaiting(Operation::GetEqual, [this] { return inventory_.GetEqual(); });
}

template <typename Get>
bool UpdateRun::getWaiting(Operation operation, Get get) {
    bool repeated = false;
    while (get() == status::RecordInUse) {
        repeated = true;
        const auto answer = host_.tableLocked(operation);
        if (answer == RunHost::LockAnswer::GiveUp || host_.cancelRequested()) {
            gaveUp_ = true;
            inventory_.setLockWait(lockWaitMs_);
            return false;
        }
        inventory_.setLockWait(answer == RunHost::LockAnswer::RetryAtOnce ? promptWaitMs_
                                                                          : lockWaitMs_);
    }
    inventory_.setLockWait(lockWaitMs_);
    if (repeated) host_.tableUnlocked(operation);
    return true;
}

bool UpdateRun::commitWrites() {
    const auto s = inventory_.flushWrites();
    if (s != status::Success) {
        dropPending(s);
        writeFailed(s);
        return false;
    }
    keepPending();
    return true;
}

void UpdateRun::writeFailed(std::int16_t status) {
    failedStatus_ = status;
    failedError_ = inventory_.lastError();
    // What the group wrote before the failure is kept if its commit holds.
    if (const auto s = inventory_.flushWrites(); s == status::Success) {
        keepPending();
    } else {
        dropPending(s);
    }
}

// The pending group was not committed: its writes are gone with it, or, when the server
// could not say, perhaps not.
void UpdateRun::dropPending(std::int16_t failed) {
    if (failed == status::OutcomeUnknown) inDoubt_ += pending_;
    pending_ = 0;
    pendingChanged_ = 0;
}

// The pending group was committed: its writes count as written.
void UpdateRun::keepPending() {
    // A preview commits nothing; a group that only read is no transaction of ours.
    if (!dryRun_ && pending_ > 0) ++commits_;
    written_ += pending_;
    writtenChanged_ += pendingChanged_;
    pending_ = 0;
    pendingChanged_ = 0;
}

bool UpdateRun::inChosenStore() {
    if (storeLimit_ == -1) return true;
    // A store number that cannot be read is not the chosen store.
    const auto store = wholeNumber(inventory_.Field(store_));
    return store && *store == storeLimit_;
}

// The caption's text is kept between records, so that a host that keeps no copy of it
// costs no allocation a record.
void UpdateRun::showUpdating() {
    static const QString updating = QStringLiteral("Updating ");
    if (!caption_.startsWith(updating)) caption_ = updating;
    caption_.truncate(updating.size());
    inventory_.appendField(item_, caption_);
    host_.setCaption(caption_);
}

void UpdateRun::passOver() {
    spinner_ = nextSpinner(spinner_);
    host_.setCaption(QString(spinner_));
}

void UpdateRun::writePrices(const PriceRecord& price) {
    if (price.Cost != 0) {
        put(replacementCost_);
        // An unreadable current cost is kept: nothing is written from a value not read.
        if (inventory_.fieldIsZero(currentCost_.index)) put(currentCost_);
    }
    if (host_.retailPriceChecked()) {
        put(resale_);
        put(msrp_);
    } else if (markupMode_) {
        writeMarkupPrice(price.Cost);
    }
}

void UpdateRun::writeMarkupPrice(float cost) {
    const auto markup = wholeSingle(inventory_.Field(markup_));
    if (!markup || !std::isfinite(*markup) || *markup == 0.0f) return;
    const float m = *markup;
    float v;
    if (m < 100.0f) {
        const float share = 1.0f - m / 100.0f;
        v = cost / share;
    } else {
        v = cost * m;
    }
    if (std::isfinite(v)) setText(msrp_.index, msrp_.name, fixed2Text(v));
}

// The record found is the plan's to write later, unless the plan cannot keep it (a
// position beyond its reach, a style whose bytes do not tell it): that one is written
// now, as a run line by line does.
bool UpdateRun::planRecord(const PriceRecord& price) {
    if (!styleBytesTell_) return false;
    if (!linePlanned_) {
        putLine(plan_->addLine(), price);
        linePlanned_ = true;
    }
    return plan_->addRecord(inventory_.Position());
}

void UpdateRun::putLine(std::span<std::uint8_t> line, const PriceRecord& price) const {
    const std::int64_t number = line_;
    std::memcpy(line.data() + kLineNumberAt, &number, sizeof number);
    std::memcpy(line.data() + kLineCostAt, &price.Cost, sizeof price.Cost);
    std::memcpy(line.data() + kLineRetailAt, &price.Retail, sizeof price.Retail);
    std::uint8_t encoded = 0;
    const auto fields = priceFields();
    for (int i = 0; i < 4; ++i) {
        const PriceField& f = *fields[i];
        if (!f.encoded) continue;
        encoded |= static_cast<std::uint8_t>(1u << i);
        std::copy(f.bytes.begin(), f.bytes.end(), line.begin() + lineLayout_.fieldAt[i]);
    }
    line[kLineEncodedAt] = encoded;
    std::copy(styleBytes_.begin(), styleBytes_.end(), line.begin() + lineLayout_.styleAt);
}

void UpdateRun::readLine(std::span<const std::uint8_t> line) {
    std::memcpy(&lineNumber_, line.data() + kLineNumberAt, sizeof lineNumber_);
    std::memcpy(&lineCost_, line.data() + kLineCostAt, sizeof lineCost_);
    std::memcpy(&lineRetail_, line.data() + kLineRetailAt, sizeof lineRetail_);
    lineEncoded_ = line[kLineEncodedAt];
    lineBytes_ = line;
    inventory_.recordFile().setJournalReference(lineNumber_);
}

// Writes the plan in the file's order and empties it. Groups end only where the line
// changes, as they end between price records line by line: in a file in the list's
// order every yield then still follows whole lines. False when the run must end.
bool UpdateRun::writePlan(RunPlan& plan, double fromShare, double toShare) {
    // The plan's own group (its reads, its notes) ends first.
    if (!commitWrites()) return false;
    plan.sort();
    const std::size_t count = plan.size();
    std::uint32_t current = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const RunPlan::Record r = plan.record(i);
        if (i == 0 || r.line != current) {
            if (pending_ == 0 ||
                std::chrono::steady_clock::now() - groupStarted_ >= commitInterval_) {
                if (!commitWrites()) return false;
                host_.progressed(fromShare + (toShare - fromShare) * static_cast<double>(i) /
                                                 static_cast<double>(count),
                                 written_);
                eventPump().yield();
            }
            current = r.line;
            readLine(plan.line(current));
        }
        if (host_.cancelRequested()) return false;
        if (!writePlanned(r.position)) return false;
    }
    plan.clear();
    return true;
}

// The record at `position` read again in the group that writes it, so that what other
// processes wrote since the plan is the record the line's prices go into.
bool UpdateRun::writePlanned(std::int64_t position) {
    if (!getWaiting(Operation::GetDirect, [&] { return inventory_.GetDirect(position); })) {
        return false;
    }
    const Status s = inventory_.StatusCode();
    if (s == status::InvalidPosition) return true;  // deleted since the plan: left alone
    if (s != status::Success) {
        writeFailed(s);
        return false;
    }
    if (!stillOfLine()) return true;  // another style now: not the line's to write
    writeLinePrices();
    showUpdating();
    return updateRecord();
}

// Whether the record read still has the line's style, as Field("Style") reads it.
bool UpdateRun::stillOfLine() {
    const ByteView stored = inventory_.fieldBytes(style_);
    const auto wanted = lineBytes_.subspan(lineLayout_.styleAt);
    if (std::equal(stored.begin(), stored.end(), wanted.begin(), wanted.end())) return true;
    // Other bytes may read as the same text (another program's padding).
    const FieldDef& field = inventory_.tableDef()->fields[static_cast<std::size_t>(style_)];
    std::copy(wanted.begin(), wanted.end(), styleRecord_.begin() + field.offset);
    return inventory_.Field(style_) ==
           QString::fromStdString(readField(field, styleRecord_, CodePage::system()));
}

void UpdateRun::putFromLine(const PriceField& field, int slot, float value) {
    if (lineEncoded_ >> slot & 1) {
        const std::size_t at = lineLayout_.fieldAt[slot];
        const std::size_t end = slot + 1 < 4 ? lineLayout_.fieldAt[slot + 1] : lineLayout_.styleAt;
        inventory_.putFieldBytes(field.index, lineBytes_.subspan(at, end - at));
    } else {
        setText(field.index, field.name, singleText(value));
    }
}

// writePrices, from the line as the plan keeps it.
void UpdateRun::writeLinePrices() {
    if (lineCost_ != 0) {
        putFromLine(replacementCost_, kReplacementCost, lineCost_);
        if (inventory_.fieldIsZero(currentCost_.index)) {
            putFromLine(currentCost_, kCurrentCost, lineCost_);
        }
    }
    if (host_.retailPriceChecked()) {
        putFromLine(resale_, kResale, lineRetail_);
        putFromLine(msrp_, kMsrp, lineRetail_);
    } else if (markupMode_) {
        writeMarkupPrice(lineCost_);
    }
}

}  // namespace kx
