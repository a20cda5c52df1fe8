/*
 * Carries out a table control's operations on a record file, with one record buffer in memory
 * between the caller and the engine. Open finds the table's layout in the dictionary, opens the
 * data file and prepares an empty record; fields are then read and set in that buffer until Insert
 * or Update hands it to the engine. Positioning calls go through get, which refills the buffer on
 * success, and changes go through write; both first join a write group when grouping is on.
 * Outcomes are kept as a last status and a last error text.
 */
#include "recordmgr/vaccess.h"

#include <QByteArray>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary.h"
#include "engine/field.h"
#include "engine/packed.h"
#include "engine/record_file.h"
#include "engine/stored_text.h"
#include "platform/codepage.h"
#include "platform/numtext.h"
#include "platform/paths.h"
#include "recordmgr/dictionary_cache.h"

namespace kx {

namespace {

namespace fs = std::filesystem;

// Status for a local path whose file is not there: 35 when its folder is missing.
Status missingFileStatus(const std::string& local) {
    const fs::path parent = fs::path(local).parent_path();
    std::error_code ec;
    // A bare file name has an empty parent and so counts as a missing file, not a missing folder.
    // With the error code passed in, a folder that cannot be examined gives false here and does
    // not throw.
    if (!parent.empty() && !fs::is_directory(parent, ec)) return status::DirectoryError;
    return status::FileNotFound;
}

// The path layer gives no local path for a name that cannot exist: a NUL in the
// text is a bad name, anything else (an unmapped share) a folder that is not there.
Status unmappedStatus(const QString& suitePath) {
    return suitePath.contains(QChar(u'\0')) ? status::InvalidFileName : status::DirectoryError;
}

std::string quoted(const QString& s) { return "\"" + s.toStdString() + "\""; }

// True for an empty range as well, so fieldIsZero turns empty fields away before it asks.
bool allZero(ByteView bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A float field's value; the bytes are little-endian as the engine stores them.
double floatValue(ByteView b) {
    std::uint64_t v = 0;
    // Runs from the last byte to the first, so the highest byte is shifted in first: 00 00 80 3F
    // becomes 0x3F800000, which is 1.0 as a float. The result does not depend on the machine's
    // byte order.
    for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
    return b.size() == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)))
                         : std::bit_cast<double>(v);
}

}  // namespace

// The paths and the table name are plain settings that open() reads; changing them on an open
// table moves nothing until the next Open, though messages use the new names at once. Layout and
// buffer survive close(), so the last record's fields stay readable until the table is opened
// again.
struct VAccess::Impl {
    QString dictionaryPath;
    QString table;
    QString filePath;
    std::int16_t keyIndex = 0;
    Status statusCode = status::Success;
    std::string lastError;

    RecordFile file;
    std::shared_ptr<const LoadedDictionary> dictionary;  // keeps `layout` alive
    const TableLayout* layout = nullptr;                 // of the last successful Open
    // The record as the caller sees it: recordLength bytes after a successful open, empty after a
    // failed one.
    Bytes buffer;
    const CodePage& codePage = CodePage::system();
    std::string text;  // appendField's, kept between calls
    // Where encodeField builds a record around the field it encodes.
    Bytes encoded;

    // The first flag is the caller's wish, the second whether the engine has a group under way.
    // After a flush they differ (true, false) until the next operation begins a new group.
    bool grouping = false;
    bool groupOpen = false;

    // Null for an index out of range, including the -1 that fieldIndex gives for an unknown name,
    // so callers can pass that result straight on.
    const FieldDef* field(int index) const {
        if (!layout || index < 0 || index >= static_cast<int>(layout->def->fields.size())) {
            return nullptr;
        }
        return &layout->def->fields[static_cast<std::size_t>(index)];
    }

    // The field's bytes in the buffer, when the engine can read them (as readField
    // decides); empty otherwise.
    ByteView readableBytes(int index) const {
        const FieldDef* f = field(index);
        // The offset's sign is tested before the casts: as an unsigned number, -1 plus a size of 4
        // would wrap round to 3 and pass the length test.
        if (!f || f->offset < 0 || !validFieldSize(f->type, f->size) || f->decimals < 0 ||
            f->decimals > kMaxDecimals ||
            static_cast<std::size_t>(f->offset) + static_cast<std::size_t>(f->size) >
                buffer.size()) {
            return {};
        }
        // A view into the buffer, good only until the buffer is next refilled or resized.
        return ByteView(buffer).subspan(static_cast<std::size_t>(f->offset),
                                        static_cast<std::size_t>(f->size));
    }

    // Callers name the same few fields for record after record: names found lately,
    // matched exactly, answer before the index that folds case.
    struct RecentName {
        std::u16string name;
        int index = -1;
    };
    // Mutable because remembering a name does not change what a const lookup answers. Each of the
    // 64 slots holds one name, and a later name with the same slot replaces it.
    mutable std::array<RecentName, 64> recentNames;

    int fieldIndex(const QString& name) const {
        if (!layout) return -1;
        const auto* chars = reinterpret_cast<const char16_t*>(name.constData());
        const std::u16string_view text(chars, static_cast<std::size_t>(name.size()));
        std::uint32_t h = 2166136261u;
        for (char16_t c : text) h = (h ^ c) * 16777619u;
        // The hash only chooses the slot; the comparison below decides. Two names sharing a slot
        // cost a slower lookup, not a wrong index.
        RecentName& recent = recentNames[h % recentNames.size()];
        if (recent.index >= 0 && recent.name == text) return recent.index;
        // Names that are not found are not remembered, so they come this way each time.
        auto it = layout->byName.find(name);
        if (it == layout->byName.end()) return -1;
        // Stored in the caller's spelling: "Item" and "ITEM" are remembered separately, with the
        // same index.
        recent.name.assign(text);
        recent.index = it->second;
        return it->second;
    }

    // The UTF-8 of a value set, in a buffer kept between sets (the run sets short
    // ASCII numbers many times a record).
    std::string scratch;
    // The view points into scratch, so it must be used before the next call.
    std::string_view utf8(const QString& text) {
        scratch.clear();
        for (const QChar c : text) {
            if (c.unicode() >= 0x80) {
                // Replaces what was gathered so far: for "abé" the "ab" already copied is dropped
                // and the whole text converted afresh.
                scratch = text.toStdString();
                break;
            }
            scratch += static_cast<char>(c.unicode());
        }
        return scratch;
    }

    // Returns the status it records, so a caller can report and leave in one statement.
    Status fail(Status s, std::string what) {
        lastError = std::move(what);
        statusCode = s;
        return s;
    }

    // Words for a failed engine operation: the file as the caller named it, then the
    // engine's reason.
    Status engineFailure(Status s) {
        const std::string& why = file.lastError();
        return fail(s, filePath.toStdString() + ": " +
                           (why.empty() ? std::string(statusMeaning(s)) : why) + " (status " +
                           std::to_string(s) + ")");
    }

    // Success leaves lastError as it was, so the text belongs to the latest failure, not
    // necessarily to the latest call. Go by the status first.
    Status finish(Status s) {
        if (s != status::Success) return engineFailure(s);
        statusCode = s;
        return s;
    }

    Status notOpen() {
        return fail(status::NotOpen, filePath.toStdString() + ": the table is not open (status 3)");
    }

    // While grouping, the group (and with it the write lock) begins at the first
    // operation after a flush, read or write: the engine takes the lock there.
    Status joinGroup() {
        if (!grouping || groupOpen) return status::Success;
        const Status s = file.BeginGroup(RecordFile::GroupStart::FirstOperation);
        // Set only once the engine has agreed, so a group that failed to begin is tried again at
        // the next operation.
        if (s == status::Success) groupOpen = true;
        return s;
    }

    // The shared path of the positioning calls. When the table is closed, the group cannot begin
    // or the record is not found, the buffer keeps what the caller had in it, such as the key
    // values just searched for.
    template <typename Positioning>
    Status get(Positioning positioning) {
        if (!file.isOpen()) return notOpen();
        if (Status s = joinGroup(); s != status::Success) return engineFailure(s);
        const Status s = positioning();
        if (s == status::Success) {
            const ByteView record = file.currentRecord();
            // A copy, so that setting fields leaves the engine's record alone; bufferChanged
            // relies on having both to compare.
            buffer.assign(record.begin(), record.end());
        }
        return finish(s);
    }

    // Like get, but the buffer is not refilled afterwards: it still holds what the caller sent.
    template <typename Writing>
    Status write(Writing writing) {
        if (!file.isOpen()) return notOpen();
        if (Status s = joinGroup(); s != status::Success) return engineFailure(s);
        return finish(writing());
    }

    // Records the words of a failure but not its status, because the callers differ: close and
    // setWriteGrouping store it, flushWrites only returns it. With no group open it succeeds
    // without asking the engine.
    Status commitGroup() {
        if (!groupOpen) return status::Success;
        // Cleared before the outcome is known, so a failed commit is not repeated and the next
        // operation begins a group of its own.
        groupOpen = false;
        const Status s = file.CommitGroup();
        if (s != status::Success) {
            const std::string& why = file.lastError();
            lastError = filePath.toStdString() + ": grouped writes not committed: " +
                        (why.empty() ? std::string(statusMeaning(s)) : why) + " (status " +
                        std::to_string(s) + ")";
        }
        return s;
    }

    // Builds an empty record by type. It needs the layout, so open() calls it only after setting
    // that; without a layout the buffer becomes empty.
    void clearBuffer() {
        if (!layout) {
            buffer.clear();
            return;
        }
        buffer.assign(static_cast<std::size_t>(layout->def->spec.recordLength), 0);
        for (const FieldDef& f : layout->def->fields) {
            auto bytes = std::span(buffer).subspan(static_cast<std::size_t>(f.offset),
                                                   static_cast<std::size_t>(f.size));
            switch (f.type) {
                case FieldType::String:
                    std::fill(bytes.begin(), bytes.end(), std::uint8_t{' '});
                    break;
                case FieldType::Decimal:
                case FieldType::Money:
                    // The encoder writes a well-formed packed zero in place of the raw zero bytes
                    // left by the assign above.
                    encodePacked(0, bytes);
                    break;
                default:  // zero bytes are zero, an empty date or time, false, ""
                    break;
            }
        }
    }

    Status open();
    Status close();
};

// Everything is checked with local variables first, and the dictionary and layout are stored only
// at the end. An open that fails after the reset therefore leaves no layout and an empty buffer,
// and field calls find no fields.
Status VAccess::Impl::open() {
    if (file.isOpen()) close();
    layout = nullptr;
    // The remembered indexes belong to the old layout; kept, they could send a name to another
    // table's field.
    recentNames.fill(RecentName{});
    dictionary.reset();
    buffer.clear();

    QString folder = dictionaryPath;
    // "C:\POS" gains its separator before the file name is added, while an empty folder stays
    // empty, so that the bare name is looked up.
    if (!folder.isEmpty() && !folder.endsWith(u'\\') && !folder.endsWith(u'/')) folder += u'\\';
    const QString dictionaryName = folder + QString::fromLatin1(kDictionaryFileName);
    const std::string dictionaryLocal = localPath(dictionaryName);
    if (dictionaryLocal.empty()) {
        return fail(unmappedStatus(dictionaryName),
                    "dictionary " + quoted(dictionaryName) + ": no such folder");
    }
    std::shared_ptr<const LoadedDictionary> loaded;
    std::string fault;
    const bool storedText = isStoredText(dictionaryLocal);
    if (storedText) {
        // Kept on the server beside the data (kxutil copy takes it up).
        std::string text, why;
        if (const Status s = ReadStoredText(dictionaryLocal, text, why); s != status::Success) {
            return fail(s, "dictionary " + quoted(dictionaryName) + ": " + why);
        }
        loaded = loadFromText(text, dictionaryName.toStdString(), fault);
    } else {
        std::error_code ec;
        const fs::file_status found = fs::status(dictionaryLocal, ec);
        // Tested before loading because loadCached expects a path that exists, and so that a
        // missing folder and a missing file get different statuses.
        if (!fs::exists(found)) {
            const Status s = missingFileStatus(dictionaryLocal);
            return fail(s, "dictionary " + dictionaryLocal +
                               (s == status::DirectoryError ? ": no such folder" : ": not found"));
        }
        if (!fs::is_regular_file(found)) {
            return fail(status::IoError, "dictionary " + dictionaryLocal + ": not a file");
        }
        loaded = loadCached(dictionaryLocal, fault);
    }
    if (!loaded) return fail(status::IoError, fault);
    // Points into the loaded dictionary, so `loaded` must stay alive until the member takes it
    // over below.
    const TableLayout* tableLayout = loaded->find(table.toStdString());
    if (!tableLayout) {
        return fail(status::IoError, "no table " + quoted(table) + " in dictionary " +
                                         (storedText ? quoted(dictionaryName) : dictionaryLocal));
    }

    if (filePath.isEmpty()) return fail(status::InvalidFileName, "no data file named (status 11)");
    const std::string fileLocal = localPath(filePath);
    if (fileLocal.empty()) {
        return fail(unmappedStatus(filePath), quoted(filePath) + ": no such folder");
    }
    const Status s = file.Open(fileLocal, OpenMode::Normal);
    if (s != status::Success) return engineFailure(s);
    const int fileLength = file.spec().recordLength;
    const int tableLength = tableLayout->def->spec.recordLength;
    // The layout's offsets are applied to the file's record bytes, so the lengths must agree: with
    // 100-byte records and a 120-byte table, a field at offset 100 would lie wholly outside the
    // record.
    if (fileLength != tableLength) {
        (void)file.Close();  // nothing was written through it
        return fail(status::IoError, filePath.toStdString() + ": records of " +
                                         std::to_string(fileLength) + " bytes, but table " +
                                         quoted(table) + " has " + std::to_string(tableLength) +
                                         " (status 2)");
    }
    // Moving the shared pointer hands over ownership without moving the dictionary, so tableLayout
    // stays valid.
    dictionary = std::move(loaded);
    layout = tableLayout;
    clearBuffer();
    statusCode = status::Success;
    return statusCode;
}

// Commits before closing, because the group needs the open file, and closes even when the commit
// fails. The commit's failure is then the one reported; its text is already in lastError, so only
// the status is stored.
Status VAccess::Impl::close() {
    if (!file.isOpen()) return notOpen();
    const Status committed = commitGroup();
    const Status closed = file.Close();
    if (committed != status::Success) {
        statusCode = committed;
        return committed;
    }
    return finish(closed);
}

VAccess::VAccess() : impl_(std::make_unique<Impl>()) {}

VAccess::~VAccess() {
    // The open test comes first because close() reports a table that is not open as a failure,
    // which would print a message for a control that was never used.
    if (!impl_->file.isOpen() || impl_->close() == status::Success) return;
    // Nobody is left to ask: grouped writes that could not be committed are told here.
    std::fprintf(stderr, "kestrix: %s\n", impl_->lastError.c_str());
}

void VAccess::setDictionaryPath(const QString& folder) { impl_->dictionaryPath = folder; }
QString VAccess::DictionaryPath() const { return impl_->dictionaryPath; }
void VAccess::setTable(const QString& name) { impl_->table = name; }
QString VAccess::Table() const { return impl_->table; }
void VAccess::setFilePath(const QString& path) { impl_->filePath = path; }
QString VAccess::FilePath() const { return impl_->filePath; }

Status VAccess::Open() { return impl_->open(); }
Status VAccess::Close() { return impl_->close(); }
bool VAccess::isOpen() const { return impl_->file.isOpen(); }

// Read afresh by each positioning call that uses a key, so a change applies from the next one
// without reopening.
void VAccess::setKeyIndex(std::int16_t key) { impl_->keyIndex = key; }
std::int16_t VAccess::KeyIndex() const { return impl_->keyIndex; }

QString VAccess::Field(const QString& name) const { return Field(impl_->fieldIndex(name)); }

// Reads the buffer, not the file, so values set but not yet written show here. A field that does
// not exist gives empty text, the same as a blank one.
QString VAccess::Field(int index) const {
    const FieldDef* f = impl_->field(index);
    if (!f) return QString();
    return QString::fromStdString(readField(*f, impl_->buffer, impl_->codePage));
}

// Failures here set lastError and return false but leave StatusCode alone, which speaks for file
// operations.
bool VAccess::setField(const QString& name, const QString& value) {
    const int index = impl_->fieldIndex(name);
    if (index < 0) {
        impl_->lastError = "no field " + quoted(name) + " in table " + quoted(impl_->table);
        return false;
    }
    return setField(index, value);
}

bool VAccess::setField(int index, const QString& value) {
    const FieldDef* f = impl_->field(index);
    if (!f) {
        impl_->lastError =
            "no field number " + std::to_string(index) + " in table " + quoted(impl_->table);
        return false;
    }
    std::string why;
    // A refused value leaves the field's old bytes in place, since writeField sets the whole field
    // or nothing. An accepted one reaches the file only with Update or Insert.
    if (!writeField(*f, impl_->utf8(value), impl_->buffer, impl_->codePage, &why)) {
        impl_->lastError = "field \"" + f->name + "\": " + why;
        return false;
    }
    return true;
}

void VAccess::clearBuffer() { impl_->clearBuffer(); }

int VAccess::fieldIndex(const QString& name) const { return impl_->fieldIndex(name); }

// Checks only that the field lies within the buffer, not that its type and size can be read, so it
// can return bytes where readableBytes gives none. The view lasts until the buffer is next
// refilled.
ByteView VAccess::fieldBytes(int index) const {
    const FieldDef* f = impl_->field(index);
    if (!f || f->offset < 0 ||
        static_cast<std::size_t>(f->offset) + static_cast<std::size_t>(f->size) >
            impl_->buffer.size()) {
        return {};
    }
    return ByteView(impl_->buffer)
        .subspan(static_cast<std::size_t>(f->offset), static_cast<std::size_t>(f->size));
}

bool VAccess::encodeField(int index, const QString& value, Bytes& bytes) const {
    const FieldDef* f = impl_->field(index);
    if (!f) return false;
    // writeField sets every byte of the field or none, so any record of the buffer's
    // length takes what setField would leave there.
    Bytes& record = impl_->encoded;
    // Bytes from earlier calls may remain around the field; they do no harm, because only the
    // field's own range is copied out.
    record.resize(impl_->buffer.size());
    if (!writeField(*f, impl_->utf8(value), record, impl_->codePage)) return false;
    const auto at = record.begin() + f->offset;
    bytes.assign(at, at + f->size);
    return true;
}

// The length must match exactly: nothing is padded or cut, and the bytes are not checked against
// the field's type.
bool VAccess::putFieldBytes(int index, ByteView bytes) {
    const FieldDef* f = impl_->field(index);
    const ByteView place = fieldBytes(index);
    if (!f || place.empty() || bytes.size() != place.size()) return false;
    std::copy(bytes.begin(), bytes.end(), impl_->buffer.begin() + f->offset);
    return true;
}

// Answers whether the field's text would read as the whole number zero, in most types without
// making that text. A change to how readField or wholeNumber treats a type has to be matched here.
bool VAccess::fieldIsZero(int index) const {
    const ByteView b = impl_->readableBytes(index);
    if (b.empty()) return false;  // read as empty text
    // What readField makes of each type (engine/field.cc), and what wholeNumber makes
    // of that text.
    switch (impl_->field(index)->type) {
        case FieldType::Integer:
        case FieldType::Unsigned:
        case FieldType::Logical:
            return allZero(b);
        case FieldType::Money:
        case FieldType::Decimal: {
            // Bytes that are not packed decimal read as empty text, all zero bytes as zero.
            std::int64_t scaled = 0;
            // The decimal point plays no part in the test: with two decimals, 0.00 is scaled 0 and
            // counts as zero, while 0.50 is scaled 50 and does not.
            return decodePacked(b, scaled) ? scaled == 0 : allZero(b);
        }
        case FieldType::Float: {
            const double v = floatValue(b);
            // Also true for negative zero, which compares equal to 0 although its sign bit is set.
            if (v == 0) return true;
            // NaN and the infinities read as words; a subnormal's text is left to
            // wholeNumber, which may round it to zero.
            if (std::isnormal(v) || !std::isfinite(v)) return false;
            break;
        }
        case FieldType::Date:  // yyyy-mm-dd or empty
        case FieldType::Time:  // hh:mm:ss.cc
            return false;
        case FieldType::String:
        case FieldType::ZString:
            break;
    }
    // Text fields and subnormal floats end up here. Text that gives no whole number yields no
    // value, and so false.
    const auto number = wholeNumber(Field(index));
    return number && *number == 0;
}

// Adds to what `text` already holds; an index without a field adds nothing.
void VAccess::appendField(int index, QString& text) const {
    const FieldDef* f = impl_->field(index);
    if (!f) return;
    impl_->text.clear();
    // Qualified because the member of the same name hides the free function inside this class.
    kx::appendField(*f, impl_->buffer, impl_->codePage, impl_->text);
    const std::string& utf8 = impl_->text;
    const auto size = static_cast<qsizetype>(utf8.size());
    // Item numbers are ASCII: appended as they are, with no string made between.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
        text.append(QLatin1StringView(utf8.data(), size));
    } else {
        text += QString::fromUtf8(utf8.data(), size);
    }
}

// Searches by the key fields as they stand in the buffer, so set them before calling; on success
// the whole record found replaces them.
Status VAccess::GetEqual() {
    return impl_->get([&] { return impl_->file.GetEqual(impl_->keyIndex, impl_->buffer); });
}
Status VAccess::GetGreaterOrEqual() {
    return impl_->get(
        [&] { return impl_->file.GetGreaterOrEqual(impl_->keyIndex, impl_->buffer); });
}
// Moves from the engine's own position, so values changed in the buffer do not affect which record
// comes next.
Status VAccess::GetNext() {
    return impl_->get([&] { return impl_->file.GetNext(impl_->keyIndex); });
}
Status VAccess::GetPrevious() {
    return impl_->get([&] { return impl_->file.GetPrevious(impl_->keyIndex); });
}
Status VAccess::GetFirst() {
    return impl_->get([&] { return impl_->file.GetFirst(impl_->keyIndex); });
}
Status VAccess::GetLast() {
    return impl_->get([&] { return impl_->file.GetLast(impl_->keyIndex); });
}
Status VAccess::GetDirect(std::int64_t position) {
    return impl_->get([&] { return impl_->file.GetDirect(position); });
}
std::int64_t VAccess::Position() const { return impl_->file.currentPosition(); }

// Sends the whole buffer, not just the fields that were set, so the buffer should hold the record
// being updated.
Status VAccess::Update() {
    return impl_->write([&] { return impl_->file.Update(impl_->buffer); });
}
Status VAccess::Insert() {
    return impl_->write([&] { return impl_->file.Insert(impl_->buffer); });
}
Status VAccess::Delete() {
    return impl_->write([&] { return impl_->file.Delete(); });
}

// Joins the group as the reads do, but leaves the buffer alone.
Status VAccess::RecordCount(std::int64_t& count) {
    if (!impl_->file.isOpen()) return impl_->notOpen();
    if (Status s = impl_->joinGroup(); s != status::Success) return impl_->engineFailure(s);
    return impl_->finish(impl_->file.RecordCount(count));
}

void VAccess::setLockWait(int ms) { impl_->file.setLockWait(ms); }
int VAccess::lockWait() const { return impl_->file.lockWait(); }

// Does not join a group, so asking does not begin one.
Status VAccess::CheckWritable() {
    if (!impl_->file.isOpen()) return impl_->notOpen();
    return impl_->finish(impl_->file.CheckWritable());
}

Status VAccess::StatusCode() const { return impl_->statusCode; }
QString VAccess::lastError() const { return QString::fromStdString(impl_->lastError); }

void VAccess::setWriteGrouping(bool on) {
    // A commit that fails here is not lost: StatusCode and lastError() hold it.
    if (!on) {
        // commitGroup leaves the status alone, so it is stored here; this method returns nothing
        // that could carry it.
        if (const Status s = impl_->commitGroup(); s != status::Success) impl_->statusCode = s;
    }
    impl_->grouping = on;
}

// Grouping stays on: the next operation begins a new group. A failure is in the returned status
// and lastError(), not in StatusCode.
Status VAccess::flushWrites() { return impl_->commitGroup(); }

// A copy of the bytes, unaffected by later reads or field changes.
QByteArray VAccess::recordBytes() const {
    return QByteArray(reinterpret_cast<const char*>(impl_->buffer.data()),
                      static_cast<qsizetype>(impl_->buffer.size()));
}

// With no current record there is nothing to match, so the buffer counts as changed. A difference
// in length counts too, as the comparison is given both ends.
bool VAccess::bufferChanged() const {
    const ByteView current = impl_->file.currentRecord();
    return current.empty() ||
           !std::equal(current.begin(), current.end(), impl_->buffer.begin(), impl_->buffer.end());
}

// Operations made directly on this file bypass the buffer, the stored status and the joining of
// groups.
RecordFile& VAccess::recordFile() { return impl_->file; }

// The open test matters because the layout outlives Close. Do not keep the pointer past the next
// Open, which releases the dictionary it points into.
const TableDef* VAccess::tableDef() const {
    return impl_->file.isOpen() && impl_->layout ? impl_->layout->def : nullptr;
}

}  // namespace kx
