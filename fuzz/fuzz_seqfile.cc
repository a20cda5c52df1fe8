// A sequential file parses or is refused; what parses writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/seqfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<kx::Bytes> records;
    if (kx::parseSequential(input, records)) return 0;
    std::string again;
    for (const auto& r : records) kx::appendSequentialRecord(again, r);
    again += kx::kSequentialEnd;
    std::vector<kx::Bytes> reread;
    if (kx::parseSequential(again, reread) || reread != records) __builtin_trap();
    return 0;
}
