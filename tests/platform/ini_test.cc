// INI files as the suite's people write them by hand, read and changed as the
// Windows profile functions do.

#include <gtest/gtest.h>

#include "platform/ini_file.h"

namespace kx {
namespace {

// An empty optional does not equal "", so the table can tell an absent key from a key whose value
// is empty.
const std::optional<std::string> kMissing;

// Each row asks for one value and then checks that bytes() gives the file back unchanged. Parsing
// must therefore keep what it does not interpret, such as comments, blanks, quotes, line endings
// and a byte order mark, or a later save would lose it.
TEST(IniFile, HandWrittenFilesReadAsWritten) {
    struct Case {
        const char* what;
        std::string file, section, key;
        std::optional<std::string> value;
    };
    // Path ends in a backslash right before the line break, with Busname= on the next line. A
    // reader that took the two as a continuation would give Path the value
    // C:\Kestrix\Data\Busname= and find no Busname. Here Busname is present and empty, so its
    // value is "" and not kMissing.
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
        ASSERT_TRUE(ini) << c.what;
        EXPECT_EQ(ini->value(c.section, c.key), c.value) << c.what;
        EXPECT_EQ(ini->bytes(), c.file) << c.what;
    }
}

// One bad line makes parse() refuse the whole file instead of skipping that line, so a caller
// cannot write back a file that was only partly understood.
TEST(IniFile, WhatIsNoIniFile) {
    // The NUL row gives its length because a string built from the bare literal would end at the
    // NUL and be a well-formed file. The count is 5 for [POS], 1 for the break, 6 for Path=p and 1
    // for the NUL, which makes 13 and leaves out the final break.
    const std::string cases[] = {
        "[POS\nPath=p\n",                      // an unclosed section
        "[POS]\nPath\n",                       // a line without "="
        "[POS]\n=p\n",                         // an empty name
        "[]\nPath=p\n",                        // an empty section name
        "[POS] Path=p\n",                      // text after a header
        std::string("[POS]\nPath=p\0\n", 13),  // a NUL
        "\x01\x02\xff\xfe[POS]\nPath=p\n",     // other control characters
        "[POS]\rPath=p\r",                     // a lone CR
    };
    for (const std::string& file : cases) EXPECT_FALSE(IniFile::parse(file)) << file;
}

TEST(IniFile, SetChangesOnlyTheLineOfItsKey) {
    struct Case {
        const char* what;
        std::string file, section, key, value, after;
    };
    // An existing key has its value replaced between the blanks around it. A new key goes below
    // the last key of its section, ahead of the lines that lead to the next header, or straight
    // below a header without keys. A new section goes at the end after one blank line, unless the
    // file is empty or already ends in one. Added lines use the file's own line break, and a file
    // without a final break still has none.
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
    };
    for (const Case& c : cases) {
        auto ini = IniFile::parse(c.file);
        ASSERT_TRUE(ini) << c.what;
        ASSERT_TRUE(ini->set(c.section, c.key, c.value)) << c.what;
        EXPECT_EQ(ini->bytes(), c.after) << c.what;
        EXPECT_EQ(ini->value(c.section, c.key), c.value) << c.what;
        // The value above came from the object that was changed, this one comes from its bytes, so
        // the written form must also read back the same.
        const auto again = IniFile::parse(ini->bytes());
        ASSERT_TRUE(again) << c.what;
        EXPECT_EQ(again->value(c.section, c.key), c.value) << c.what;
    }
}

// Reading takes off one surrounding pair of quotes, so set() has to add a pair where the value has
// its own or has blanks at its ends. "x" is written as ""x"", loses the outer pair on reading and
// comes back as "x".
TEST(IniFile, ValuesReadBackAsSet) {
    const std::string values[] = {"",      " ",      "\t",   "\"",   "\"\"",          " a ",
                                  "\"x\"", "\"x",    "x\"",  "a\tb", "C:\\Kestrix\\", "=;#[]",
                                  "%5C",   "Müller", "\" \""};
    for (const std::string& v : values) {
        auto ini = IniFile::parse("[POS]\nBusname=old\n");
        ASSERT_TRUE(ini->set("POS", "Busname", v)) << v;
        EXPECT_EQ(IniFile::parse(ini->bytes())->value("POS", "Busname"), v) << v;
    }
}

// Text is refused if its line would read back as something else. The key a=b with value v would
// give the line a=b=v, which reads as key a with value b=v; a key starting with ; or # would
// become a comment.
TEST(IniFile, TextThatCannotBeWrittenIsRefused) {
    struct Case {
        std::string section, key, value;
    };
    const Case cases[] = {
        {"POS", "", "v"},   {"POS", "  ", "v"},         {"POS", "a=b", "v"},
        {"POS", "[x", "v"}, {"POS", ";x", "v"},         {"POS", "#x", "v"},
        {"a]b", "k", "v"},  {"POS", "k", "two\nlines"}, {"POS", "k", "a\rb"},
        {"P\nQ", "k", "v"}, {"POS", "k\n", "v"},        {"POS", "k", std::string("a\0b", 3)},
    };
    const std::string file = "[POS]\nk=old\n";
    for (const Case& c : cases) {
        auto ini = IniFile::parse(file);
        EXPECT_FALSE(ini->set(c.section, c.key, c.value)) << c.section << "/" << c.key;
        // The refusal has to come before the first change, so that the old text is still complete.
        EXPECT_EQ(ini->bytes(), file);
    }
}

}  // namespace
}  // namespace kx
