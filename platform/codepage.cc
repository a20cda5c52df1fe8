#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace kx {

namespace {

constexpr const char* kDefaultCodePage = "WINDOWS-1252";
constexpr char32_t kReplacement = 0xFFFD;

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
            table[b] = kReplacement;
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

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The next character of `s` from `i`, advancing `i`. An ill-formed sequence gives
// nullopt and advances past its longest well-formed start (at least one byte), so
// that each fault becomes one replacement, as Unicode recommends.
std::optional<char32_t> nextUtf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    int extra;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return std::nullopt;
    }
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return std::nullopt;
        c = c << 6 | (b & 0x3F);
        ++i;
    }
    return c;
}

}  // namespace

const CodePage& CodePage::system() {
    static const CodePage page = [] {
        const char* name = std::getenv("KESTRIX_CODEPAGE");
        return CodePage(name && *name ? name : kDefaultCodePage);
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
        if (c == kReplacement) continue;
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
        const std::optional<char32_t> c = nextUtf8(utf8, i);
        int byte = -1;
        if (c && *c < fromLow_.size()) {
            byte = fromLow_[*c];
        } else if (c) {
            const auto it = fromUnicode_.find(*c);
            if (it != fromUnicode_.end()) byte = it->second;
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
