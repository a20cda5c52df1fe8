#include "tools/table_io.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "engine/key_codec.h"

namespace kx::tool {

const TableDef* loadTable(Io& io, const std::string& dictionaryDir, const std::string& name,
                          Dictionary& dictionary) {
    const std::string path = (std::filesystem::path(dictionaryDir) / kDictionaryFileName).string();
    if (auto error = loadDictionary(path, dictionary)) {
        report(io, error->message());
        return nullptr;
    }
    const TableDef* table = dictionary.findTable(name);
    if (table == nullptr) fail(io, path, "no table \"" + name + "\"");
    return table;
}

bool openRecordFile(Io& io, const std::string& path, OpenMode mode, RecordFile& file) {
    const Status s = file.Open(path, mode);
    if (s == status::Success) return true;
    failStatus(io, path, s, file.lastError());
    return false;
}

bool chooseKey(Io& io, const Args& args, const std::string& path, const FileSpec& spec, int& key) {
    if (!args.has("--key")) {
        if (spec.keys.empty()) {
            fail(io, path, "the file has no keys to order its records by");
            return false;
        }
        key = spec.keys.front().number;
        return true;
    }
    long long n = 0;
    const std::string text = args.option("--key");
    if (parseCount(text, 0, n))
        for (const KeyDef& k : spec.keys)
            if (k.number == n) {
                key = k.number;
                return true;
            }
    failStatus(io, path, status::InvalidKeyNumber, "the file has no key " + text);
    return false;
}

Status forEachRecord(RecordFile& file, int key, const std::function<void(ByteView)>& visit) {
    Status s = file.GetFirst(key);
    while (s == status::Success) {
        visit(file.currentRecord());
        s = file.GetNext(key);
    }
    return s == status::EndOfFile ? status::Success : s;
}

bool Output::open(Io& io, const std::string& path) {
    path_ = path;
    if (path == "-") {
        out_ = &io.out;
        return true;
    }
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) {
        fail(io, path, std::strerror(errno));
        return false;
    }
    out_ = &file_;
    return true;
}

int Output::finish(Io& io) {
    out_->flush();
    if (file_.is_open()) file_.close();
    if (*out_) return 0;
    return fail(io, path_ == "-" ? "standard output" : path_,
                std::string("could not be written: ") + std::strerror(errno));
}

namespace {

// The first fault a record of the batch would meet at Insert, or an empty text.
class BatchCheck {
public:
    BatchCheck(RecordFile& file, const std::string& path) : file_(file), path_(path) {
        for (const KeyDef& k : file.spec().keys)
            if (!k.duplicates) uniqueKeys_.push_back(&k);
    }

    std::string check(ByteView record, std::size_t index,
                      const std::function<std::string(std::size_t)>& label) {
        const int length = file_.spec().recordLength;
        if (static_cast<int>(record.size()) != length)
            return std::to_string(record.size()) + " bytes, the records of " + path_ + " are " +
                   std::to_string(length);
        for (const KeyDef* k : uniqueKeys_) {
            encodeKey(*k, record, encoded_);
            const std::string value(encoded_.begin(), encoded_.end());
            auto [it, fresh] = seen_[k->number].emplace(value, index);
            if (!fresh)
                return "its key " + std::to_string(k->number) + " repeats that of " +
                       label(it->second) + " (the key allows no duplicates)";
            const Status s = file_.GetEqual(k->number, record);
            if (s == status::Success)
                return "its key " + std::to_string(k->number) + " is already in " + path_ +
                       " (the key allows no duplicates)";
            if (s != status::KeyNotFound)
                return "status " + std::to_string(s) + " (" + std::string(statusMeaning(s)) +
                       ") looking it up in " + path_;
        }
        return {};
    }

private:
    RecordFile& file_;
    const std::string& path_;
    std::vector<const KeyDef*> uniqueKeys_;
    std::unordered_map<int, std::unordered_map<std::string, std::size_t>> seen_;
    Bytes encoded_;
};

}  // namespace

namespace {

constexpr int kBatchLockWaitMs = 10'000;

// storeAll up to the commit; false once the fault is reported.
bool insertAll(Io& io, const std::string& path, const std::string& sourceName, RecordFile& file,
               const std::vector<Bytes>& records,
               const std::function<std::string(std::size_t)>& label, const std::string& verb) {
    const std::string nothing = "; nothing was " + verb;
    // The write lock first: no other process can then put in a key the check has
    // passed before the records that carry it are in. A batch queues behind the
    // writers of a run or of terminals for longer than they wait for one another.
    file.setLockWait(kBatchLockWaitMs);
    Status s = file.BeginGroup(RecordFile::GroupStart::Now);
    if (s != status::Success) {
        failStatus(io, path, s, file.lastError() + nothing);
        return false;
    }
    {
        BatchCheck batch(file, path);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::string why = batch.check(records[i], i, label);
            if (!why.empty()) {
                file.RollbackGroup();
                fail(io, sourceName, label(i) + ": " + why + nothing);
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        s = file.Insert(records[i]);
        if (s != status::Success) {
            std::string why = label(i) + ": " + file.lastError();
            // Closing the file would commit the records before it: take them back.
            if (file.RollbackGroup() != status::Success)
                why += "; taking back the records before it: " + file.lastError();
            failStatus(io, path, s, why + nothing);
            return false;
        }
    }
    s = file.CommitGroup();
    if (s != status::Success) {
        failStatus(io, path, s, file.lastError() + nothing);
        return false;
    }
    return true;
}

}  // namespace

int storeAll(Io& io, const std::string& path, const std::string& sourceName, RecordFile& file,
             const std::vector<Bytes>& records,
             const std::function<std::string(std::size_t)>& label, const std::string& verb) {
    if (!insertAll(io, path, sourceName, file, records, label, verb)) return 1;
    const Status s = file.Close();
    if (s != status::Success) return failStatus(io, path, s, file.lastError());
    io.out << path << ": " << records.size() << " records " << verb << "\n";
    return 0;
}

}  // namespace kx::tool
