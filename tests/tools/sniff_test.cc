// kxutil sniff: the proposal it prints, saved as it is, reads the list it was made from;
// a saved layout tells the lines of a list that do not fit it.

#include <filesystem>

#include "tests/tools/kxutil_fixture.h"

namespace kx::testing {
namespace {

class SniffTest : public KxutilTest {};

TEST_F(SniffTest, TheProposalSavedAsPrintedReadsTheList) {
    writeFile("eu.csv", "Artikel;EK;UVP\r\n10457;1.052,50;2.119,99\r\n123;7,25;15\r\n");
    const Outcome proposed = kxutil({"sniff", path("eu.csv")});
    ASSERT_EQ(proposed.code, 0) << proposed.err;
    EXPECT_NE(proposed.out.find("separator = \";\""), std::string::npos) << proposed.out;
    EXPECT_NE(proposed.out.find("# it reads all 2 records looked at as written"), std::string::npos)
        << proposed.out;

    std::filesystem::create_directories(path("pricelists"));
    writeFile("pricelists/eu.toml", proposed.out);
    const Outcome fits =
        kxutil({"sniff", path("eu.csv"), "--layout", "eu", "--dictionary", dictionaryDir()});
    EXPECT_EQ(fits.code, 0) << fits.err;
    EXPECT_NE(fits.out.find(": all 2 lines fit layout eu"), std::string::npos) << fits.out;

    // The same layout on a list of decimal points: each line that does not fit, and exit 1.
    writeFile("us.csv", "Artikel;EK;UVP\r\n10457;1052.50;2119.99\r\n123;7,25;15\r\n");
    const Outcome misfit =
        kxutil({"sniff", path("us.csv"), "--layout", "eu", "--dictionary", dictionaryDir()});
    EXPECT_EQ(misfit.code, 1);
    EXPECT_NE(misfit.out.find("us.csv:2: the cost \"1052.50\" is not a number; the retail price "
                              "\"2119.99\" is not a number"),
              std::string::npos)
        << misfit.out;
    EXPECT_NE(misfit.err.find("1 of 2 lines do not fit layout eu"), std::string::npos)
        << misfit.err;
}

TEST_F(SniffTest, RefusesWhatItCannotUse) {
    writeFile("words.csv", "nothing here\r\nto read\r\n");
    const struct {
        std::vector<std::string> words;
        int code;
        const char* err;
    } cases[] = {
        {{"sniff", path("words.csv")}, 1, "no layout proposed: no separator"},
        {{"sniff", path("missing.csv")}, 1, "No such file or directory"},
        {{"sniff", path("words.csv"), "--layout", "../eu", "--dictionary", dictionaryDir()},
         2,
         "--layout needs a plain name"},
        {{"sniff", path("words.csv"), "--layout", "eu"}, 2, "go together"},
        {{"sniff", path("words.csv"), "--layout", "none", "--dictionary", dictionaryDir()},
         1,
         "pricelists/none.toml: No such file or directory"},
    };
    for (const auto& c : cases) {
        const Outcome o = kxutil(c.words);
        EXPECT_EQ(o.code, c.code) << c.words.back() << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
}

}  // namespace
}  // namespace kx::testing
