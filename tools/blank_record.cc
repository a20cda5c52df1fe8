#include "tools/blank_record.h"

#include "platform/codepage.h"

namespace kx {

Bytes blankRecord(const TableDef& table) {
    Bytes record(static_cast<std::size_t>(table.spec.recordLength), 0);
    for (const FieldDef& f : table.fields) {
        // Zero bytes are already the zero of every other type; packed decimals
        // need their sign nibble and strings their blanks.
        switch (f.type) {
            case FieldType::String:
                writeField(f, "", record, CodePage::system());
                break;
            case FieldType::Money:
            case FieldType::Decimal:
                writeField(f, "0", record, CodePage::system());
                break;
            default:
                break;
        }
    }
    return record;
}

}  // namespace kx
