// The same style bytes give the same stored text on every path into a record, so that
// a style from the price list finds the record kxutil import made of it: the price list
// read after a byte-order mark and put into the Style key through the code page (as the
// update run does), and a CSV with a byte-order mark imported by kxutil.
//
// The run puts the style through VAccess::setField, which needs Qt; it hands the text
// to writeField, which is used here. The reader's style is well-formed UTF-8, which
// comes through the run's QString unchanged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/price_list.h"
#include "engine/dictionary.h"
#include "engine/field.h"
#include "engine/record_file.h"
#include "platform/codepage.h"
#include "tests/support/temp_folder.h"
#include "tools/command.h"
#include "tools/demo_dictionary.h"

namespace kx {
namespace {

constexpr int kStyleKey = 7;

struct StyleCase {
    const char* name;
    std::string listed;    // the style bytes on the price list
    std::string imported;  // the same style as the store's CSV holds it (filled)
    std::string stored;    // the Style field's bytes in the record, blanks trimmed
};

// Hex escapes run on while hex digits follow, so a letter after one starts a new literal.
std::vector<StyleCase> styleCases() {
    const std::string eacute = CodePage::system().encode("\u00C9");
    return {
        {"a 4-byte form cut short", "ABCDE\xF0\x9F\x98", "ABCDE\xF0\x9F\x98", "ABCDE?"},
        {"a short style cut short, filled", "AB\xF0\x9F\x98", "00AB\xF0\x9F\x98", "00AB?"},
        {"an overlong form",
         "\xC0\x80"
         "XYZ",
         "\xC0\x80"
         "XYZ",
         "??XYZ"},
        {"a surrogate",
         "\xED\xA0\x80"
         "AB",
         "\xED\xA0\x80"
         "AB",
         "???AB"},
        {"past U+10FFFF", "\xF4\x90\x80\x80Z", "\xF4\x90\x80\x80Z", "????Z"},
        {"a 3-byte form cut by a letter",
         "\xE1\x80"
         "ABCD",
         "\xE1\x80"
         "ABCD",
         "?ABCD"},
        {"lone continuation bytes", "XY\x80\xBFZ", "XY\x80\xBFZ", "XY??Z"},
        {"a character the code page has", "CAF\xC3\x89S", "CAF\xC3\x89S", "CAF" + eacute + "S"},
        {"a character the code page lacks",
         "\xE4\xB8\xAD"
         "WXYZ",
         "\xE4\xB8\xAD"
         "WXYZ",
         "?WXYZ"},
    };
}

std::string itemNumber(std::size_t i) { return "ITEM" + std::to_string(i); }

std::string storedText(const FieldDef& field, ByteView record) {
    std::string text(reinterpret_cast<const char*>(record.data()) + field.offset,
                     static_cast<std::size_t>(field.size));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

class StoredText : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_ / kDictionaryFileName) << kDemoDictionary;
        ASSERT_FALSE(loadDictionary((dir_ / kDictionaryFileName).string(), dictionary_));
        inventory_ = dictionary_.findTable("Inventory");
        ASSERT_NE(inventory_, nullptr);
        style_ = inventory_->findField("Style");
        ASSERT_NE(style_, nullptr);
    }

    // Runs kxutil in-process; its error output when it fails.
    void kxutil(const std::vector<std::string>& words) {
        std::ostringstream out, err;
        tool::Io io{out, err};
        ASSERT_EQ(tool::runKxutil(words, io), 0) << err.str();
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    kx::test::TempFolder folder_;
    std::filesystem::path dir_{folder_.path()};
    Dictionary dictionary_;
    const TableDef* inventory_ = nullptr;
    const FieldDef* style_ = nullptr;
};

TEST_F(StoredText, AStyleFromThePriceListFindsTheRecordImportedWithTheSameBytes) {
    const std::vector<StyleCase> cases = styleCases();
    std::string csv = "\xEF\xBB\xBFItem Number,Store Number,Style\r\n";
    std::string list = "\xEF\xBB\xBF";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        csv += itemNumber(i) + ",1," + cases[i].imported + "\r\n";
        list += cases[i].listed + ",1,2\r\n";
    }
    std::ofstream(path("in.csv"), std::ios::binary) << csv;
    kxutil({"create", path("inv.btr"), "--dictionary", dir_.string(), "--table", "Inventory"});
    kxutil({"import", path("inv.btr"), path("in.csv"), "--dictionary", dir_.string(), "--table",
            "Inventory"});

    RecordFile file;
    ASSERT_EQ(file.Open(path("inv.btr")), status::Success);
    MemorySource source(list);
    PriceListReader reader(source);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        PriceRecord price;
        ASSERT_EQ(reader.next(price), PriceListReader::Result::Record);

        Bytes key(static_cast<std::size_t>(inventory_->spec.recordLength), 0);
        ASSERT_TRUE(writeField(*style_, price.Style, key, CodePage::system()));
        EXPECT_EQ(storedText(*style_, key), cases[i].stored) << "the run's key";

        ASSERT_EQ(file.GetEqual(kStyleKey, key), status::Success)
            << "no record for the list's style";
        const ByteView record = file.currentRecord();
        EXPECT_EQ(storedText(*style_, record), cases[i].stored) << "the imported record";
        EXPECT_EQ(readField(*inventory_->findField("Item Number"), record, CodePage::system()),
                  itemNumber(i));
    }
    PriceRecord last;
    EXPECT_EQ(reader.next(last), PriceListReader::Result::End);
}

}  // namespace
}  // namespace kx
