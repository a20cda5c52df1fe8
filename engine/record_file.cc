// RecordFile hands each operation to the back end its path leads to.

#include "engine/record_file.h"

#include <unistd.h>

#include <cerrno>  // program_invocation_short_name

#include "engine/record_backend.h"
#include "engine/storage_kind.h"

namespace kx {

// Until a path is opened, the file is one on this machine's disks, closed.
RecordFile::RecordFile() : backend_(storageFor(std::string()).newBackend()) {}

// The header only forward-declares RecordCore, and unique_ptr needs the complete type to delete
// one, so the destructor is defined here, where record_backend.h is included.
RecordFile::~RecordFile() = default;

namespace {

// The caller's details with the lines that name this program, its process and its
// machine added where they lack them: what an undo refused beside the run tells.
std::string withProgram(const std::string& details) {
    // A name counts only at the start of a line. In "a=1\npid=7" the test for "pid=" fails at 0,
    // the newline is found at 3, and it succeeds at 4; "xpid=7" would not count.
    const auto has = [&details](const std::string& name) {
        const std::string line = name + "=";
        for (std::size_t at = 0; at < details.size();) {
            if (details.compare(at, line.size(), line) == 0) return true;
            const std::size_t end = details.find('\n', at);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return false;
    };
    std::string out = details;
    // Without this newline the first added line would run on from the caller's last one. Empty
    // details get no blank line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!has("program")) out += "program=" + std::string(program_invocation_short_name) + "\n";
    if (!has("pid")) out += "pid=" + std::to_string(::getpid()) + "\n";
    // gethostname need not terminate a name it cuts short. The zero fill and the byte held back do
    // that; when the call fails, the host line is left out.
    char host[256] = {};
    if (!has("host") && ::gethostname(host, sizeof host - 1) == 0) {
        out += "host=" + std::string(host) + "\n";
    }
    return out;
}

}  // namespace

// Create, Remove and Exists are static and choose by the path alone, so they neither need nor
// touch the back end of an open RecordFile.
Status RecordFile::Create(const std::string& path, const FileSpec& spec, std::string* why) {
    return storageFor(path).create(path, spec, why);
}

Status RecordFile::Remove(const std::string& path, std::string* why) {
    return storageFor(path).remove(path, why);
}

bool RecordFile::Exists(const std::string& path) { return storageFor(path).exists(path); }

// A back end of the right kind is kept and reopened; one of another kind is closed and replaced
// first. The new one stays even when its Open fails, so lastError() then speaks of this path.
Status RecordFile::Open(const std::string& path, OpenMode mode) {
    // The back end the path leads to; the lock wait set goes along.
    if (const StorageKind& kind = storageFor(path); !kind.made(*backend_)) {
        if (backend_->isOpen()) (void)backend_->Close();
        std::unique_ptr<RecordCore> next = kind.newBackend();
        // With no wait ever set, the new back end keeps its own default.
        if (lockWait_) next->setLockWait(*lockWait_);
        // The old back end is destroyed here, so a view from currentRecord() or a reference from
        // spec() must not be used past an Open.
        backend_ = std::move(next);
    }
    return backend_->Open(path, mode);
}

// The calls from here on use backend_ without a null test: the constructor makes one, Open swaps
// in the next in one step, and the class cannot be copied or moved from.
Status RecordFile::Close() { return backend_->Close(); }
bool RecordFile::isOpen() const { return backend_->isOpen(); }
const FileSpec& RecordFile::spec() const { return backend_->spec(); }

Status RecordFile::GetEqual(int key, ByteView keyImage) {
    return backend_->GetEqual(key, keyImage);
}
Status RecordFile::GetGreaterOrEqual(int key, ByteView keyImage) {
    return backend_->GetGreaterOrEqual(key, keyImage);
}
Status RecordFile::GetFirst(int key) { return backend_->GetFirst(key); }
Status RecordFile::GetLast(int key) { return backend_->GetLast(key); }
Status RecordFile::GetNext(int key) { return backend_->GetNext(key); }
Status RecordFile::GetPrevious(int key) { return backend_->GetPrevious(key); }
Status RecordFile::GetDirect(std::int64_t position) { return backend_->GetDirect(position); }
Status RecordFile::StepAfter(std::int64_t position) { return backend_->StepAfter(position); }
ByteView RecordFile::currentRecord() const { return backend_->currentRecord(); }
std::int64_t RecordFile::currentPosition() const { return backend_->currentPosition(); }

Status RecordFile::Insert(ByteView record) { return backend_->Insert(record); }
Status RecordFile::Update(ByteView record) { return backend_->Update(record); }
Status RecordFile::Delete() { return backend_->Delete(); }

// The wait is stored twice: the back end uses it now, and lockWait_ carries it over when Open
// changes to another kind of back end.
void RecordFile::setLockWait(int ms) {
    lockWait_ = ms;
    backend_->setLockWait(ms);
}
// Asked of the back end, because lockWait_ is empty until a caller sets it.
int RecordFile::lockWait() const { return backend_->lockWait(); }
Status RecordFile::CheckWritable() { return backend_->CheckWritable(); }
Status RecordFile::RecordCount(std::int64_t& count) { return backend_->RecordCount(count); }

Status RecordFile::BeginGroup(GroupStart start) { return backend_->BeginGroup(start); }
Status RecordFile::CommitGroup() { return backend_->CommitGroup(); }
Status RecordFile::RollbackGroup() { return backend_->RollbackGroup(); }
Status RecordFile::BeginSnapshot() { return backend_->BeginSnapshot(); }
Status RecordFile::EndSnapshot() { return backend_->EndSnapshot(); }

Status RecordFile::BeginRun(const std::string& kind, std::int64_t undoes,
                            const std::string& details, std::int64_t& run) {
    return backend_->BeginRun(kind, undoes, withProgram(details), run);
}
// moreDetails goes on unchanged: the program, pid and host lines were settled at BeginRun.
Status RecordFile::EndRun(const std::string& outcome, const std::string& moreDetails) {
    return backend_->EndRun(outcome, moreDetails);
}
std::int64_t RecordFile::journalRun() const { return backend_->journalRun(); }
void RecordFile::setJournalReference(std::int64_t reference) {
    backend_->setJournalReference(reference);
}
Status RecordFile::JournalNote(std::int64_t line, const std::string& kind,
                               const std::string& text) {
    return backend_->JournalNote(line, kind, text);
}

const std::string& RecordFile::lastError() const { return backend_->lastError(); }

}  // namespace kx
