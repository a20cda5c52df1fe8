// Inventory records from generated items.
#include <cstdio>

#include "platform/codepage.h"
#include "tools/blank_record.h"
#include "tools/demo_inventory.h"

namespace kx::demo {

// Works on the magnitude and writes the sign by itself, because -5 / 100 is 0 and would lose the
// minus: -5 gives "-0.05". The remainder is padded to two digits, so 4405 gives "44.05".
std::string moneyText(std::int64_t cents) {
    const std::int64_t magnitude = cents < 0 ? -cents : cents;
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(magnitude / 100), static_cast<long long>(magnitude % 100));
    return text;
}

// Has to succeed before make is called, since put dereferences the pointers found here. The
// members keep the pointers that findField returned, not copies, so the fields must outlive the
// use of make.
bool RecordMaker::init(const TableDef& inventory, std::string& error) {
    struct Binding {
        const char* name;
        const FieldDef** field;
    };
    // Pairs each dictionary name with the address of the member that receives its pointer, so one
    // loop fills them all. A further field needs a row here, a member and a put in make.
    const Binding bindings[] = {
        {"Item Number", &itemNumber_},
        {"Store Number", &store_},
        {"Description", &description_},
        {"Vendor", &vendor_},
        {"Color", &color_},
        {"Size", &size_},
        {"Width", &width_},
        {"Style", &style_},
        {"Department", &department_},
        {"Category", &category_},
        {"Season", &season_},
        {"Replacement Cost", &replacementCost_},
        {"Current Cost", &currentCost_},
        {"Mark Up", &markUp_},
        {"Resale Price", &resalePrice_},
        {"MSRP", &msrp_},
        {"Quantity On Hand", &quantity_},
        {"Reorder Point", &reorderPoint_},
        {"Last Received", &lastReceived_},
        {"Last Sold", &lastSold_},
        {"UPC", &upc_},
        {"Location", &location_},
    };
    for (const Binding& b : bindings) {
        *b.field = inventory.findField(b.name);
        if (*b.field == nullptr) {
            error = "table " + inventory.name + " has no field \"" + b.name + "\"";
            return false;
        }
    }
    // Built once; make starts from a copy, so fields that no item value fills keep what
    // blankRecord gave them.
    blank_ = blankRecord(inventory);
    return true;
}

// Writes one value into its field of the record and, on failure, puts the field's name and the
// text in front of writeField's reason.
bool RecordMaker::put(const FieldDef* field, std::string_view text, Bytes& record,
                      std::string& error) const {
    std::string why;
    if (writeField(*field, text, record, CodePage::system(), &why)) return true;
    error = "field \"" + field->name + "\" cannot take \"" + std::string(text) + "\": " + why;
    return false;
}

bool RecordMaker::make(const Item& item, Bytes& record, std::string& error) const {
    // Replaces whatever the caller's buffer held, so one buffer can serve many items. After a
    // failure it holds a partly filled record.
    record = blank_;
    char markUp[32];
    // "%g" drops trailing zeros: 40 is written as "40" and 33.5 as "33.5".
    std::snprintf(markUp, sizeof markUp, "%g", static_cast<double>(item.markUp));
    // The chain stops at the first value that does not fit, so `error` names that field.
    return put(itemNumber_, item.itemNumber, record, error) &&
           put(store_, std::to_string(item.store), record, error) &&
           put(description_, item.description, record, error) &&
           put(vendor_, item.vendor, record, error) && put(color_, item.color, record, error) &&
           put(size_, item.size, record, error) && put(width_, item.width, record, error) &&
           put(style_, item.style, record, error) &&
           put(department_, item.department, record, error) &&
           put(category_, item.category, record, error) &&
           put(season_, item.season, record, error) &&
           put(replacementCost_, moneyText(item.replacementCost), record, error) &&
           put(currentCost_, moneyText(item.currentCost), record, error) &&
           put(markUp_, markUp, record, error) &&
           put(resalePrice_, moneyText(item.resalePrice), record, error) &&
           put(msrp_, moneyText(item.msrp), record, error) &&
           put(quantity_, std::to_string(item.quantity), record, error) &&
           put(reorderPoint_, std::to_string(item.reorderPoint), record, error) &&
           put(lastReceived_, item.lastReceived, record, error) &&
           put(lastSold_, item.lastSold, record, error) && put(upc_, item.upc, record, error) &&
           put(location_, item.location, record, error);
}

}  // namespace kx::demo
