#pragma once
// An INI file read and changed as the Windows profile functions do it
// (GetPrivateProfileString, WritePrivateProfileString), keeping every line it does
// not change byte for byte.
//
// The file is text in one of the encodings Windows reads: UTF-16 behind its byte-order
// mark (FF FE little-endian, FE FF big-endian: what Notepad saves as "Unicode"), UTF-8
// behind its mark, or bytes as they stand (UTF-8, or 8-bit bytes kept as they are,
// which a caller decoding a value reads as U+FFFD). Lines end in LF or CR LF. Each line
// is one of:
//   - blank: nothing but spaces and tabs;
//   - a comment: its first character other than a blank is ";" (or "#");
//   - a section header "[name]": the name up to the first "]", whatever follows it;
//   - a key: "name=value". The name is the text before the first "=", the value the
//     text after it, each without the blanks around it; backslashes, "%", "=" and
//     every other character stand as they are (no escapes, no line continuation). A
//     value wrapped in one pair of double quotes reads without them, so that blanks
//     at its ends can be kept;
//   - anything else (text without "=", an empty name, an unclosed "[", "[]"): no key,
//     passed over as Windows passes over it, and kept.
// Control characters (a lone CR, an escape) are part of the line's text. Lines before
// the first header hold the sectionless keys (the section ""). Names of sections and
// keys are found whatever their ASCII letter case; of two sections or two keys with the
// same name, the first is the one read and written.
//
// A file that holds a NUL byte and no UTF-16 mark is not text as Windows reads an INI
// file (UTF-16 saved without its mark, a binary file): parse gives nothing, so that a
// caller tells it rather than reading every value as missing, and never writes over it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

class IniFile {
public:
    // The file `bytes` holds, or nothing when they are not text (see above). An empty
    // text is an empty file.
    static std::optional<IniFile> parse(std::string_view bytes);

    // False when bytes() would not give the file back as it was read, so that a change
    // would alter lines it did not touch: UTF-16 that is not well formed (a lone
    // surrogate, an odd last byte), read with U+FFFD in its place. set() then refuses.
    bool writable() const { return lossless_; }

    // The value of `key` in `section` ("" for the sectionless keys), or nothing when
    // the file has no such key.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;

    // Sets `key` in `section` to `value`: the key's line is rewritten in place, or a
    // new line is added after the section's last key (after its header when it has
    // none; at the top of the file for a sectionless key), or the section is added
    // at the end of the file. A value that would not read back as it is (blanks at
    // its ends, or a pair of surrounding quotes) is written inside double quotes.
    // Names lose the blanks at their ends. False, with the file unchanged, when the
    // text cannot be written so as to read back: a key that is empty, holds "=" or
    // starts with "[", ";", "#", U+FEFF (a byte order mark) or a UTF-16 mark's bytes;
    // a section holding "]"; any of the three holding a control character other than a
    // tab; in a UTF-16 file, any that is not well-formed UTF-8; or a file that is not
    // writable().
    bool set(std::string_view section, std::string_view key, std::string_view value);

    // The whole file as it now stands, in the encoding it was read in.
    std::string bytes() const;

private:
    enum class Kind { Blank, Comment, Section, Key, Other };
    enum class Encoding { Bytes, Utf16LittleEndian, Utf16BigEndian };
    struct Line {
        std::string text;    // without its line ending
        std::string ending;  // "\n", "\r\n", or "" for a last line without one
        Kind kind = Kind::Blank;
        std::string name;            // a section's or key's name, blanks trimmed
        std::size_t valueBegin = 0;  // a key's value within `text`, blanks trimmed
        std::size_t valueEnd = 0;
    };
    struct Range {
        std::size_t begin, end;  // the lines after a section's header, up to the next
    };

    static Line parseLine(std::string text, std::string ending);
    std::optional<Range> section(std::string_view name) const;
    std::optional<std::size_t> key(Range range, std::string_view name) const;
    std::string endingNear(std::size_t line) const;
    void insert(std::size_t at, Line line);

    std::string bom_;  // the byte-order mark as it was read (UTF-8's; UTF-16's)
    Encoding encoding_ = Encoding::Bytes;
    bool lossless_ = true;
    std::vector<Line> lines_;  // UTF-8 for a UTF-16 file
};

}  // namespace kx
