// INI files as the suite's people write them by hand, read and changed as the
// Windows profile functions do.

#include <gtest/gtest.h>

#include "platform/ini_file.h"

namespace kx {
namespace {

// An empty optional means the key is absent, which differs from a key that is present with nothing
// after its =: "Busname=" must give "", and a lookup that finds no key must give this.
const std::optional<std::string> kMissing;

// Each case looks up one key in a freshly parsed file and then compares bytes() with the input, so
// a case fails if the value is wrong and also if parsing tidied the text in passing.
TEST(IniFile, HandWrittenFilesReadAsWritten) {
    struct Case {
        const char* what;
        std::string file, section, key;
        std::optional<std::string> value;
    };
    // After C++ unescaping the file holds single backslashes, and both paths end in one right
    // before the line break. A reader that took a backslash at the end of a line as a continuation
    // would swallow the following line, so Path or Busname would go missing.
    const std::string pos = "[POS]\nDDFPath=C:\\Kestrix\\\nPath=C:\\Kestrix\\Data\\\nBusname=\n";
    const Case cases[] = {
        {"single backslashes", pos, "POS", "Path", "C:\\Kestrix\\Data\\"},
        {"a trailing backslash continues nothing", pos, "POS", "Busname", ""},
        {"a trailing backslash", pos, "POS", "DDFPath", "C:\\Kestrix\\"},
        {"a share key", "[Drives]\n\\\\STORE-SERVER\\KESTRIX=/mnt/k\nC=/srv/c\n", "Drives",
         "\\\\store-server\\kestrix", "/mnt/k"},
        {"a drive key", "[Drives]\n\\\\STORE-SERVER\\KESTRIX=/mnt/k\nC=/srv/c\n", "drives", "c",
         "/srv/c"},
        {"names in any case", "[pos]\nddfPATH=D\n", "POS", "DDFPath", "D"},
        {"a comment line is no key", "; Path=no\n[POS]\n  ; Path=no\n# Path=no\nPath=yes\n", "POS",
         "Path", "yes"},
        {"a header with a comment", "[POS]   ; the suite's own\nPath=p\n", "POS", "Path", "p"},
        {"the first = ends the name", "[POS]\nBusname=M & T = Boots\n", "POS", "Busname",
         "M & T = Boots"},
        {"percent and non-ASCII", "[POS]\nBusname=100% Müller — ñ %5C\n", "POS", "Busname",
         "100% Müller — ñ %5C"},
        {"no inline comment", "[POS]\nBusname=A ; B # C\n", "POS", "Busname", "A ; B # C"},
        {"blanks around name and value", "[ POS ]\n \t Path  =  \t C:\\x\\  \t\n", "POS", "Path",
         "C:\\x\\"},
        {"one pair of quotes goes", "[POS]\nBusname=\"  M & T Boots \"\n", "POS", "Busname",
         "  M & T Boots "},
        {"only one pair", "[POS]\nBusname=\"\"x\"\"\n", "POS", "Busname", "\"x\""},
        {"a lone quote stays", "[POS]\nBusname=\"\n", "POS", "Busname", "\""},
        {"inner quotes stay", "[POS]\nBusname=say \"hi\"\n", "POS", "Busname", "say \"hi\""},
        {"CR LF endings", "[POS]\r\nPath=C:\\Data\\\r\nBusname=B\r\n", "POS", "Path", "C:\\Data\\"},
        {"no final line break", "[POS]\nPath=C:\\Data\\", "POS", "Path", "C:\\Data\\"},
        {"a byte order mark", "\xEF\xBB\xBF[POS]\nPath=p\n", "POS", "Path", "p"},
        {"the first of two keys", "[POS]\nPath=first\npath=second\n", "POS", "Path", "first"},
        {"the first of two sections", "[POS]\nPath=a\n[X]\n[pos]\nPath=b\nMore=m\n", "POS", "More",
         kMissing},
        {"sectionless above the first header", "AltPath=\\\\srv\\pos\\\n[POS]\nPath=p\n", "",
         "AltPath", "\\\\srv\\pos\\"},
        {"a sectionless key is in no section", "AltPath=a\n[POS]\n", "POS", "AltPath", kMissing},
        {"a section's key is not sectionless", "[POS]\nPath=p\n", "", "Path", kMissing},
        {"a missing key", pos, "POS", "LockWaitSeconds", kMissing},
        {"a missing section", pos, "COSTUPDATER", "FOLDER", kMissing},
        {"an empty file", "", "POS", "Path", kMissing},
    };
    for (const Case& c : cases) {
        const auto ini = IniFile::parse(c.file);
        // This has to be an ASSERT: parse() gives an empty result for input it refuses, and the
        // lines below dereference it.
        ASSERT_TRUE(ini) << c.what;
        EXPECT_EQ(ini->value(c.section, c.key), c.value) << c.what;
        // Reading must not normalise. The byte order mark, CR LF endings, blanks, quotes and a
        // missing final line break have to come back exactly, because a save writes out the bytes
        // held here.
        EXPECT_EQ(ini->bytes(), c.file) << c.what;
    }
}

// Lines Windows passes over are no keys, and stay in the file as they were; the keys
// around them read as ever. Control characters are part of a line's text.
TEST(IniFile, LinesWindowsPassesOverAreSkippedAndKept) {
    struct Case {
        const char* what;
        std::string file, section, key;
        std::optional<std::string> value;
    };
    // A malformed line costs no more than itself. "[Drives" never closes, so it opens no section
    // and C=/c still belongs to POS. In "[POS]\rPath=p\r\nBusname=b" the lone CR ends no line, so
    // Path=p is text after the header and is passed over, while Busname on the next real line is
    // found in POS.
    const Case cases[] = {
        {"a line without =", "[POS]\nPath\nDDFPath=d\n", "POS", "DDFPath", "d"},
        {"a line without = is no key", "[POS]\nPath\n", "POS", "Path", kMissing},
        {"an empty name", "[POS]\n=p\nBusname=b\n", "POS", "Busname", "b"},
        {"an unclosed header, its keys in the section before", "[POS]\nPath=a\n[Drives\nC=/c\n",
         "POS", "C", "/c"},
        {"an empty header", "[POS]\n[]\nPath=p\n", "POS", "Path", "p"},
        {"text after a header", "[POS] Path=p\nBusname=b\n", "POS", "Busname", "b"},
        {"text after a header is no key", "[POS] Path=p\n", "POS", "Path", kMissing},
        {"control characters kept", "[POS]\nBusname=a\x1b\x01b\x7f\n", "POS", "Busname",
         "a\x1b\x01b\x7f"},
        {"a lone CR is part of the line", "[POS]\rPath=p\r\nBusname=b\r\n", "POS", "Busname", "b"},
        {"a line of binary bytes", "[POS]\n\x01\x02\xff\xfe\nPath=p\n", "POS", "Path", "p"},
    };
    for (const Case& c : cases) {
        const auto ini = IniFile::parse(c.file);
        ASSERT_TRUE(ini) << c.what;
        EXPECT_EQ(ini->value(c.section, c.key), c.value) << c.what;
        // The skipped lines must still be in the bytes, including control characters and bytes
        // that are not UTF-8; dropping them here would delete them from the user's file at the
        // next save.
        EXPECT_EQ(ini->bytes(), c.file) << c.what;
    }
    // A key set beside such lines leaves them as they were.
    auto ini = IniFile::parse("[POS]\nnot a key\nPath=old\n\x01\n");
    // The && keeps set() from being called on an empty result if parsing failed.
    ASSERT_TRUE(ini && ini->set("POS", "Path", "new"));
    EXPECT_EQ(ini->bytes(), "[POS]\nnot a key\nPath=new\n\x01\n");
}

TEST(IniFile, WhatIsNoText) {
    // The lengths are given because a std::string made from a plain literal stops at the first
    // NUL, which would drop the very byte under test. In the first text, 6 bytes of header line
    // and 6 of "Path=p" make 12, so a length of 13 ends just after the NUL.
    const std::string cases[] = {
        std::string("[POS]\nPath=p\0\n", 13),             // a NUL
        std::string("[\0P\0O\0S\0]\0\n\0", 12),           // UTF-16 without its mark
        std::string("\xEF\xBB\xBF[POS]\nPath=\0\n", 15),  // a NUL behind UTF-8's mark
    };
    for (const std::string& file : cases) EXPECT_FALSE(IniFile::parse(file)) << file;
}

// UTF-16 with its mark (Notepad's "Unicode"), either byte order: read as text, and a key
// set keeps the encoding, the mark and every other line as they were.
TEST(IniFile, Utf16WithItsMarkReadsAndIsWrittenBackInKind) {
    // Builds the expected UTF-16 bytes by hand, so that the encoding is checked against something
    // other than the code under test. It understands no UTF-8 beyond the characters named below;
    // another accented letter or symbol in a test text may need a branch of its own.
    const auto utf16 = [](std::string_view text, bool bigEndian) {
        // The mark is U+FEFF written in the file's own byte order, which is how a reader tells the
        // two orders apart.
        std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The test's texts: ASCII, "ü" (C3 BC) and "€" (E2 82 AC).
            char32_t c = static_cast<unsigned char>(text[i]);
            // For "ü" the bytes C3 BC give 0xC0 + (0xBC & 0x3F) = 0xC0 + 0x3C = 0xFC. The ++i also
            // uses up the second byte, which would otherwise be written as a character of its own.
            if (c == 0xC3) c = 0xC0 + (static_cast<unsigned char>(text[++i]) & 0x3F);
            // Both assignments hang on the if through the comma: the three bytes of "€" become the
            // one unit 20AC, and i skips the two bytes that follow the first.
            if (c == 0xE2) c = 0x20AC, i += 2;
            // One 16-bit unit is split into two bytes: 20AC goes out as AC 20 in little-endian
            // order and as 20 AC in big-endian order.
            const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
            out += bigEndian ? high : low;
            out += bigEndian ? low : high;
        }
        return out;
    };
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const std::string file = utf16(
            "; Müller €\r\n[POS]\r\nPath=S:\\Store1\\Data\\\r\nBusname=Müller\r\n", bigEndian);
        auto ini = IniFile::parse(file);
        ASSERT_TRUE(ini);
        EXPECT_EQ(ini->value("POS", "Path"), "S:\\Store1\\Data\\");
        EXPECT_EQ(ini->value("POS", "Busname"), "Müller");
        EXPECT_EQ(ini->bytes(), file);
        ASSERT_TRUE(ini->set("POS", "Path", "T:\\€\\"));
        // Comparing whole files shows that the mark, the byte order, the CR LF endings and the
        // untouched "ü" and "€" elsewhere survive a change to one line.
        EXPECT_EQ(ini->bytes(),
                  utf16("; Müller €\r\n[POS]\r\nPath=T:\\€\\\r\nBusname=Müller\r\n", bigEndian));
        EXPECT_EQ(IniFile::parse(ini->bytes())->value("POS", "Path"), "T:\\€\\");
        // A character beyond the first plane goes as a surrogate pair and comes back.
        ASSERT_TRUE(ini->set("POS", "Busname", "\xF0\x9F\x91\xA2"));
        // U+1F462 does not fit in one 16-bit unit and is stored as D83D DC62. Parsing the bytes
        // anew proves that the pair is joined again into the same four UTF-8 bytes.
        EXPECT_EQ(IniFile::parse(ini->bytes())->value("POS", "Busname"), "\xF0\x9F\x91\xA2");
        // FC by itself is not UTF-8, so it has no UTF-16 form to be written in. In a file kept as
        // plain bytes such a byte can stay as it is; here the set has to fail.
        EXPECT_FALSE(ini->set("POS", "Busname", "M\xFCller")) << "not a character";
    }
    // Not well formed: read with U+FFFD, and never written, which would change it.
    for (const std::string& bad : {std::string("\xFF\xFE[\0P\0]\0\n\0k\0=\0\x00\xD8\n\0", 18),
                                   std::string("\xFF\xFE[\0P\0]\0\n\0k\0=\0v", 15)}) {
        // The first text has the lone high surrogate D800 as its value, and the second ends in
        // half a unit, 15 bytes being an odd number. Both still parse, so that their other
        // settings could be read.
        auto ini = IniFile::parse(bad);
        ASSERT_TRUE(ini);
        // Checks just that the key is found, not what its damaged value looks like.
        EXPECT_TRUE(ini->value("P", "k"));
        EXPECT_FALSE(ini->writable());
        EXPECT_FALSE(ini->set("P", "k", "x"));
        // The stray half unit is not among the bytes held: 15 bytes in give 14 out, while the 18
        // of the first text stay 18. Writing such a file back would therefore alter it, which is
        // why writable() is false and set() refuses.
        EXPECT_EQ(ini->bytes().size(), bad.size() - (bad.size() % 2));
    }
}

// Each case gives the whole file expected after one set(), so a change to any other byte fails the
// test.
TEST(IniFile, SetChangesOnlyTheLineOfItsKey) {
    struct Case {
        const char* what;
        std::string file, section, key, value, after;
    };
    // An existing key is changed where it stands, and the first one when there are two. A new key
    // goes right after the last key of its section, ahead of blank lines and comments, or right
    // after the header if the section has no keys. A new section goes to the end with one blank
    // line before it, unless the file is empty or already ends in a blank line. Added lines use
    // the file's own line ending, and a file without a final line break still has none.
    const Case cases[] = {
        {"in place, spacing and case kept", "; top\r\n[pos]\r\n  PATH =  old  \r\nX=\\\r\n", "POS",
         "Path", "C:\\new\\", "; top\r\n[pos]\r\n  PATH =  C:\\new\\  \r\nX=\\\r\n"},
        {"an empty value", "[POS]\nBusname=\nPath=p\n", "POS", "Busname", "B",
         "[POS]\nBusname=B\nPath=p\n"},
        {"the first of two keys", "[POS]\nPath=1\npath=2\n", "POS", "Path", "3",
         "[POS]\nPath=3\npath=2\n"},
        {"after the section's last key", "[POS]\nPath=p\n\n; drives\n[Drives]\nC=/c\n", "POS",
         "Busname", "B", "[POS]\nPath=p\nBusname=B\n\n; drives\n[Drives]\nC=/c\n"},
        {"after a header with no keys", "[POS]\n; none yet\n[X]\n", "pos", "Path", "v",
         "[POS]\nPath=v\n; none yet\n[X]\n"},
        {"a new section at the end", "[POS]\r\nPath=p\r\n", "Drives", "\\\\S\\K", "/mnt",
         "[POS]\r\nPath=p\r\n\r\n[Drives]\r\n\\\\S\\K=/mnt\r\n"},
        {"after a blank last line", "[POS]\n\n", "X", "k", "v", "[POS]\n\n[X]\nk=v\n"},
        {"in place without a final break", "[POS]\nPath=p", "POS", "Path", "q", "[POS]\nPath=q"},
        {"a key without a final break", "[POS]\nPath=p", "POS", "Busname", "b",
         "[POS]\nPath=p\nBusname=b"},
        {"a section without a final break", "[POS]\nPath=p", "COSTUPDATER", "FOLDER", "f",
         "[POS]\nPath=p\n\n[COSTUPDATER]\nFOLDER=f"},
        {"sectionless at the top", "; Kestrix\n[POS]\nPath=p\n", "", "AltPath", "a",
         "AltPath=a\n; Kestrix\n[POS]\nPath=p\n"},
        {"sectionless after the others", "X=1\n\n[POS]\n", "", "AltPath", "a",
         "X=1\nAltPath=a\n\n[POS]\n"},
        {"an empty file", "", "POS", "Path", "v", "[POS]\nPath=v\n"},
        {"an empty file, sectionless", "", "", "AltPath", "a", "AltPath=a\n"},
        {"the byte order mark kept", "\xEF\xBB\xBF[POS]\r\nPath=p\r\n", "POS", "Busname", "b",
         "\xEF\xBB\xBF[POS]\r\nPath=p\r\nBusname=b\r\n"},
        {"bytes that are not UTF-8 kept", "[POS]\nBusname=M\xFCller\nPath=p\n", "POS", "Path", "q",
         "[POS]\nBusname=M\xFCller\nPath=q\n"},
        {"blanks at the ends quoted", "[POS]\n", "POS", "Busname", " M ",
         "[POS]\nBusname=\" M \"\n"},
        {"surrounding quotes quoted", "[POS]\n", "POS", "Busname", "\"x\"",
         "[POS]\nBusname=\"\"x\"\"\n"},
        // A LF alone after it would make the CR the line's ending, and change its value.
        {"after a lone CR that ends the file", "[s]\nk=a\r", "s", "n", "v", "[s]\nk=a\r\r\nn=v"},
    };
    for (const Case& c : cases) {
        auto ini = IniFile::parse(c.file);
        ASSERT_TRUE(ini) << c.what;
        ASSERT_TRUE(ini->set(c.section, c.key, c.value)) << c.what;
        EXPECT_EQ(ini->bytes(), c.after) << c.what;
        // This asks the changed object, while the check after parsing asks the bytes alone. Both
        // are needed, since an object could remember a value that its text does not carry.
        EXPECT_EQ(ini->value(c.section, c.key), c.value) << c.what;
        const auto again = IniFile::parse(ini->bytes());
        ASSERT_TRUE(again) << c.what;
        EXPECT_EQ(again->value(c.section, c.key), c.value) << c.what;
    }
}

// Reading strips blanks and one pair of quotes, so values that have these at their ends must be
// written inside an extra pair. The value "x" with its quotes is stored as ""x"", and reading
// takes off the outer pair.
TEST(IniFile, ValuesReadBackAsSet) {
    const std::string values[] = {"",      " ",      "\t",   "\"",   "\"\"",          " a ",
                                  "\"x\"", "\"x",    "x\"",  "a\tb", "C:\\Kestrix\\", "=;#[]",
                                  "%5C",   "Müller", "\" \""};
    for (const std::string& v : values) {
        // Starting each time from the same small file keeps one value's quoting from affecting the
        // next.
        auto ini = IniFile::parse("[POS]\nBusname=old\n");
        ASSERT_TRUE(ini->set("POS", "Busname", v)) << v;
        EXPECT_EQ(IniFile::parse(ini->bytes())->value("POS", "Busname"), v) << v;
    }
}

// Each of these, once written, would read back as something else: "a=b" would end at its first =,
// a name starting with [, ; or # would be taken for a header or a comment, a ] would close the
// header early, and a line break would split the line in two. A NUL would make the file
// unparsable.
TEST(IniFile, TextThatCannotBeWrittenIsRefused) {
    struct Case {
        std::string section, key, value;
    };
    const Case cases[] = {
        {"POS", "", "v"},
        {"POS", "  ", "v"},
        {"POS", "a=b", "v"},
        {"POS", "[x", "v"},
        {"POS", ";x", "v"},
        {"POS", "#x", "v"},
        {"a]b", "k", "v"},
        {"POS", "k", "two\nlines"},
        {"POS", "k", "a\rb"},
        {"P\nQ", "k", "v"},
        {"POS", "k\n", "v"},
        {"POS", "k", std::string("a\0b", 3)},
        // At the top of a file it would make the whole file UTF-16.
        {"", "\xFF\xFEk", "v"},
        {"", "\xFE\xFFk", "v"},
    };
    const std::string file = "[POS]\nk=old\n";
    for (const Case& c : cases) {
        // A new object for each case, so that a wrongly accepted change cannot spill over into the
        // cases after it.
        auto ini = IniFile::parse(file);
        EXPECT_FALSE(ini->set(c.section, c.key, c.value)) << c.section << "/" << c.key;
        // A refusal must come before any edit; a new header or half a line left behind would be
        // saved along with the next good change.
        EXPECT_EQ(ini->bytes(), file);
    }
}

}  // namespace
}  // namespace kx
