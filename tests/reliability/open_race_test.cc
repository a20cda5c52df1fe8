// Opens of an idle record file at the same moment, in real processes: none is ever
// refused with 85 unless another program really holds the file exclusively. The first
// opener of an idle file holds it alone for a moment while it puts the side files in
// order; an opener that comes then waits for it rather than taking it for an exclusive
// holder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/reliability/beside_run.h"
#include "tests/support/child_process.h"
#include "tests/support/holder.h"

namespace kx::test {
namespace {

constexpr int kOpens = 300;

const DemoInstallation& installation() {
    static const DemoInstallation made(200, 2);
    return made;
}

struct OpenerMix {
    const char* name;
    std::vector<const char*> modes;  // one opener process per mode
};

void PrintTo(const OpenerMix& c, std::ostream* os) { *os << c.name; }

class OpenersAtOnce : public ::testing::TestWithParam<OpenerMix> {};

TEST_P(OpenersAtOnce, AreNeverRefusedAsIfTheFileWereHeldExclusively) {
    const OpenerMix& c = GetParam();
    ASSERT_TRUE(installation().error().empty()) << installation().error();
    const std::string file = installation().freshCopy(std::string(c.name) + ".btr");
    std::vector<ChildProcess> openers;
    for (const char* mode : c.modes) {
        openers.emplace_back(std::vector<std::string>{KX_FILE_HOLDER, "opening", file,
                                                      std::to_string(kOpens), mode});
        ASSERT_TRUE(expectLine(openers.back(), "ready", mode));
    }
    for (ChildProcess& opener : openers) ASSERT_TRUE(opener.send("go\n"));
    for (std::size_t i = 0; i < openers.size(); ++i) {
        std::string said;
        ASSERT_TRUE(finishChild(openers[i], c.modes[i], Millis(120'000), said));
        EXPECT_EQ(said.substr(0, said.find('\n')),
                  "opened " + std::to_string(kOpens) + " refused 0")
            << c.modes[i] << " opener said: " << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, OpenersAtOnce,
                         ::testing::Values(OpenerMix{"TwoReaders", {"readonly", "readonly"}},
                                           OpenerMix{"TwoWriters", {"normal", "normal"}},
                                           OpenerMix{"AWriterBesideAReader",
                                                     {"normal", "readonly"}},
                                           OpenerMix{"Three", {"normal", "normal", "readonly"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenBesideAnExclusiveHolder, IsRefusedWith85) {
    ASSERT_TRUE(installation().error().empty()) << installation().error();
    const std::string file = installation().freshCopy("held.btr");
    Holder holder({"exclusive", file});
    ASSERT_EQ(holder.state(), "ready");
    for (const char* mode : {"normal", "readonly"}) {
        ChildProcess opener({KX_FILE_HOLDER, "opening", file, "3", mode});
        ASSERT_TRUE(expectLine(opener, "ready", mode));
        ASSERT_TRUE(opener.send("go\n"));
        std::string said;
        ASSERT_TRUE(finishChild(opener, mode, Millis(60'000), said));
        EXPECT_NE(said.find("opened 0 refused 3\nfirst 85 "), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace kx::test
