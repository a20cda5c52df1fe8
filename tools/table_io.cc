#include "tools/table_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/file_access.h"
#include "engine/key_codec.h"
#include "engine/shown_location.h"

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

Output::Output() = default;

Output::~Output() = default;

bool Output::open(Io& io, const std::string& path) {
    path_ = path;
    if (path == "-") {
        stream_ = &io.out;
        return true;
    }
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    // A terminal, /dev/null or a pipe takes the text as it comes: nothing is replaced.
    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) {
            fail(io, path, std::strerror(errno));
            return false;
        }
        direct_ = true;
        return true;
    }
    if (exists) {
        if (!S_ISREG(st.st_mode)) {
            fail(io, path,
                 S_ISLNK(st.st_mode) ? "is a symbolic link; nothing written through it"
                                     : "is not a plain file; nothing written");
            return false;
        }
        if (fileHead(path) == FileHead::RecordFile) {
            fail(io, path, "is a record file; an export never writes over one");
            return false;
        }
    }
    std::string why;
    sweepLeftovers(path);
    if (Status s = temporary_.make(path, exists ? &st : nullptr, TempCopy::Owner::Same, why);
        s != status::Success) {
        failStatus(io, path, s, why);
        return false;
    }
    fd_ = temporary_.descriptor();
    return true;
}

void Output::flush() {
    if (stream_) {
        stream_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    } else {
        std::string_view rest = buffer_;
        while (!rest.empty() && error_ == 0) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n >= 0)
                rest.remove_prefix(static_cast<std::size_t>(n));
            else if (errno != EINTR)
                error_ = errno;
        }
    }
    buffer_.clear();
}

int Output::finish(Io& io) {
    flush();
    if (stream_) {
        stream_->flush();
        if (!*stream_) error_ = errno ? errno : EIO;
    } else if (direct_) {
        if (::close(fd_) != 0 && error_ == 0) error_ = errno;
        fd_ = -1;
    } else if (error_ == 0) {
        std::string why;
        if (Status s = temporary_.publish(path_, TempCopy::Put::Replace, why); s != status::Success)
            return failStatus(io, path_, s, why + "; nothing written");
    }
    if (error_ == 0) return kExitSuccess;
    return fail(io, path_ == "-" ? "standard output" : path_,
                std::string("could not be written: ") + std::strerror(error_));
}

std::string wrongLength(std::size_t got, const std::string& path, int length) {
    return std::to_string(got) + " bytes, the records of " + shownLocation(path) + " are " +
           std::to_string(length);
}

namespace {

constexpr int kBatchLockWaitMs = 10'000;

// Ends the file's group, undoing its writes: an empty text, or why that failed.
std::string takeBack(RecordFile& file) {
    if (file.RollbackGroup() == status::Success) return {};
    return "; taking back the records before it: " + file.lastError();
}

// Why the open file's group refused a record as a duplicate (Insert gave 5), found
// while ending the group: its value on a key without duplicates is in the file
// already, or repeats that of an earlier record of the source, which is read again
// up to this one to name it.
class DuplicateReport {
public:
    DuplicateReport(RecordFile& file, const std::string& path, RecordSource& source)
        : file_(file), path_(path), source_(source) {}

    // `record` is record `index` (from 0) of the source.
    std::string endGroup(ByteView record, std::size_t index) {
        const Bytes copy(record.begin(), record.end());
        const KeyDef* taken = nullptr;  // the first key whose value the group holds
        for (const KeyDef& k : file_.spec().keys)
            if (!k.duplicates && file_.GetEqual(k.number, copy) == status::Success) {
                taken = &k;
                break;
            }
        const std::string back = takeBack(file_);
        if (taken == nullptr) return "a value on a key without duplicates is there already" + back;
        const std::string its = "its key " + std::to_string(taken->number);
        if (file_.GetEqual(taken->number, copy) == status::Success)
            return its + " is already in " + shownLocation(path_) +
                   " (the key allows no duplicates)" + back;
        return its + " repeats that of " + earlier(*taken, copy, index) +
               " (the key allows no duplicates)" + back;
    }

private:
    // The label of the first record before `index` with the same value on `key`.
    std::string earlier(const KeyDef& key, ByteView record, std::size_t index) {
        Bytes value, other;
        encodeKey(key, record, value);
        if (source_.restart()) {
            ByteView r;
            for (std::size_t i = 0; i < index && source_.next(r) == RecordSource::Next::Record;
                 ++i) {
                if (r.size() != record.size()) break;
                encodeKey(key, r, other);
                if (other == value) return source_.label();
            }
        }
        return "an earlier record";
    }

    RecordFile& file_;
    const std::string& path_;
    RecordSource& source_;
};

// storeAll up to the commit: the number of records stored, or -1 once the fault is
// reported.
std::int64_t insertAll(Io& io, const std::string& path, RecordFile& file, RecordSource& source,
                       const std::string& verb) {
    const std::string nothing = "; nothing was " + verb;
    // The write lock first, held to the commit, so that no other writer comes between
    // the records. A batch queues behind the writers of a run or of terminals for
    // longer than they wait for one another.
    file.setLockWait(kBatchLockWaitMs);
    Status s = file.BeginGroup(RecordFile::GroupStart::Now);
    if (s != status::Success) {
        failStatus(io, path, s, file.lastError() + nothing);
        return -1;
    }
    const int length = file.spec().recordLength;
    const auto refuse = [&](const std::string& why) {
        report(io, why + takeBack(file) + nothing);
        return -1;
    };
    std::int64_t count = 0;
    ByteView record;
    for (;;) {
        const RecordSource::Next n = source.next(record);
        if (n == RecordSource::Next::End) break;
        if (n == RecordSource::Next::Fault) return refuse(source.fault());
        const auto bad = [&] { return source.name() + ": " + source.label() + ": "; };
        if (static_cast<int>(record.size()) != length)
            return refuse(bad() + wrongLength(record.size(), path, length));
        s = file.Insert(record);
        if (s == status::DuplicateKey) {
            const std::string which = bad();
            DuplicateReport duplicate(file, path, source);
            report(io,
                   which + duplicate.endGroup(record, static_cast<std::size_t>(count)) + nothing);
            return -1;
        }
        if (s != status::Success) {
            // Closing the file would commit the records before it: take them back.
            const std::string why = source.label() + ": " + file.lastError();
            failStatus(io, path, s, why + takeBack(file) + nothing);
            return -1;
        }
        ++count;
    }
    s = file.CommitGroup();
    if (s != status::Success) {
        failStatus(io, path, s, file.lastError() + nothing);
        return -1;
    }
    return count;
}

}  // namespace

int storeAll(Io& io, const std::string& path, RecordFile& file, RecordSource& source,
             const std::string& verb) {
    const std::int64_t count = insertAll(io, path, file, source, verb);
    if (count < 0) return kExitFailed;
    const Status s = file.Close();
    if (s != status::Success) return failStatus(io, path, s, file.lastError());
    io.out << shown(io, path) << ": " << count << " records " << verb << "\n";
    return kExitSuccess;
}

}  // namespace kx::tool
