// Any text handed to the dictionary loader gives a dictionary or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kx::Dictionary dict;
    const auto error = kx::parseDictionary(
        std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml", dict);
    if (!error) {
        for (const auto& table : dict.tables) {
            for (const auto& field : table.fields) {
                // Every field the loader accepts lies inside the record.
                if (field.offset < 0 || field.offset + field.size > table.spec.recordLength)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
