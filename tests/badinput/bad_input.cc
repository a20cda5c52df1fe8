/*
 * Builds inventory rows, derives from them the texts a test expects to read back, and starts a run
 * with its answers scripted. updated() builds on stored(), so both expectations lack the two key
 * fields.
 */
#include "tests/badinput/bad_input.h"

#include <fstream>
#include <sstream>

namespace kx::test {

Row item(const std::string& number, int store, const std::string& style) {
    return {{"Item Number", number},  {"Store Number", std::to_string(store)},
            {"Style", style},         {"Replacement Cost", "1.00"},
            {"Current Cost", "0.00"}, {"Mark Up", "0"},
            {"Resale Price", "9.99"}, {"MSRP", "8.88"}};
}

Row stored(const Row& row) {
    Row fields = row;
    fields.erase("Item Number");
    fields.erase("Store Number");
    return fields;
}

Row updated(const Row& row) {
    Row fields = stored(row);
    fields["Replacement Cost"] = "5.00";
    fields["Current Cost"] = "5.00";
    fields["Resale Price"] = "6.00";
    fields["MSRP"] = "6";  // a float field shows the shortest text
    return fields;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream bytes;
    // An empty file sets failbit on the string stream, yet the result is still "", distinct from
    // "<missing>".
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A failure here returns from this function only; the calling test carries on.
    ASSERT_TRUE(out.good()) << path;
}

void BadInputTest::startAndConfirm() {
    // Answers are queued before the click, in the order the boxes appear, because the run happens
    // inside click().
    dialogs.answer(Answer::Yes);
    if (checked("mnuUpdateRetailPrice")) dialogs.answer(Answer::Yes);
    dialogs.answer(Answer::Ok);
    click("cmdStart");
}

}  // namespace kx::test
