#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <optional>

#include "platform/environment.h"
#include "platform/utf8.h"

namespace kx {

namespace {

constexpr const char* kDefaultCodePage = "WINDOWS-1252";

// Each byte decoded on its own through iconv, once per code page; nullopt when iconv
// lacks the code page or it is not a single-byte one (a byte that starts a longer
// sequence, or decodes to more or fewer than one character).
std::optional<std::array<char32_t, 256>> decodeTable(const std::string& name) {
    iconv_t cd = iconv_open("UTF-32LE", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::array<char32_t, 256> table{};
    bool singleByte = true;
    for (int b = 0; b < 256 && singleByte; ++b) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(b);
        unsigned char out[16];
        char* inPtr = &in;
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t inLeft = 1, outLeft = sizeof out;
        const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        if (r == static_cast<std::size_t>(-1)) {
            if (errno != EILSEQ) singleByte = false;  // EINVAL: the start of a longer sequence
            table[b] = kReplacementCharacter;
            continue;
        }
        // Flush, for converters that hold a character back to combine it.
        iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        if (sizeof out - outLeft != 4) {
            singleByte = false;
            continue;
        }
        table[b] = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
    }
    iconv_close(cd);
    if (!singleByte) return std::nullopt;
    return table;
}

}  // namespace

const CodePage& CodePage::system() {
    static const CodePage page = [] {
        const std::string& name = environment().codePage;
        return CodePage(name.empty() ? kDefaultCodePage : name);
    }();
    return page;
}

CodePage::CodePage(const std::string& iconvName) : name_(iconvName) {
    // iconv reads an empty name as the locale's own charset; ours is fixed instead.
    auto table = iconvName.empty() ? std::nullopt : decodeTable(iconvName);
    if (!table) {
        name_ = kDefaultCodePage;
        table = decodeTable(name_);
    }
    if (table) {
        toUnicode_ = *table;
    } else {
        // No iconv converters installed at all: Latin-1, which needs none.
        name_ = "ISO-8859-1";
        for (int b = 0; b < 256; ++b) toUnicode_[b] = static_cast<char32_t>(b);
    }
    fromLow_.fill(-1);
    // Where two bytes decode to one character, the lower byte is the one stored.
    for (int b = 255; b >= 0; --b) {
        const char32_t c = toUnicode_[b];
        if (c == kReplacementCharacter) continue;
        if (c < fromLow_.size()) {
            fromLow_[c] = static_cast<std::int16_t>(b);
        } else {
            fromUnicode_[c] = static_cast<unsigned char>(b);
        }
    }
}

std::string CodePage::encode(std::string_view utf8) const {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        // U+FFFD, for a fault as for itself, is in no code page's tables.
        const char32_t c = nextUtf8(utf8, i);
        int byte = -1;
        if (c < fromLow_.size()) {
            byte = fromLow_[c];
        } else if (const auto it = fromUnicode_.find(c); it != fromUnicode_.end()) {
            byte = it->second;
        }
        out += byte < 0 ? '?' : static_cast<char>(byte);
    }
    return out;
}

std::string CodePage::decode(std::string_view bytes) const {
    std::string out;
    out.reserve(bytes.size());
    for (const char b : bytes) appendUtf8(out, toUnicode_[static_cast<unsigned char>(b)]);
    return out;
}

}  // namespace kx
