#pragma once
// The unformatted sequential file (engine/seqfile.h) read record by record, in
// bounded memory, with the faults parseSequential names.

#include <string>

#include "engine/record_file.h"
#include "tools/input_file.h"

namespace kx::tool {

class SequentialReader {
public:
    // Reads from `in`, which must stay open while this reader is used. A record longer
    // than `longest` bytes is not read into memory (see TooLong).
    SequentialReader(InputFile& in, std::size_t longest);

    enum class Result {
        Record,   // record() holds it
        End,      // the end mark, followed by nothing but more end marks
        TooLong,  // a record of more than `longest` bytes: declaredLength() says how many
        Fault     // the file is malformed or could not be read: fault() says where and why
    };
    Result next();

    // The last record read, valid until the next call of next().
    ByteView record() const { return record_; }
    std::size_t declaredLength() const { return length_; }
    // The number (from 1) of the record last asked for.
    std::size_t number() const { return number_; }
    const std::string& fault() const { return fault_; }

private:
    Result fail(std::uint64_t offset, const std::string& what);
    Result readError();
    Result afterEndMark();

    InputFile& in_;
    std::size_t longest_;
    std::size_t number_ = 0;
    std::size_t length_ = 0;
    ByteView record_;
    std::string fault_;
};

}  // namespace kx::tool
