// Any bytes given to the clip reader give a clip or a refusal, within bounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/avi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string why;
    const auto clip =
        kx::parseAvi(std::string_view(reinterpret_cast<const char*>(data), size), &why);
    if (clip) {
        const std::size_t pixels = static_cast<std::size_t>(clip->width) * clip->height;
        for (const auto& frame : clip->frames)
            if (frame.size() != pixels) __builtin_trap();
    }
    return 0;
}
