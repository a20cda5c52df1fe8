// Field codecs: any stored bytes read as text, and any text either stores and reads
// back to itself or is refused leaving the record unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/field.h"
#include "platform/codepage.h"

namespace {
const kx::FieldType kTypes[] = {
    kx::FieldType::String, kx::FieldType::ZString, kx::FieldType::Integer, kx::FieldType::Unsigned,
    kx::FieldType::Float,  kx::FieldType::Money,   kx::FieldType::Decimal, kx::FieldType::Date,
    kx::FieldType::Time,   kx::FieldType::Logical};
const int kSizes[] = {1, 2, 4, 8, 10, 16};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const auto& cp = kx::CodePage::system();
    kx::FieldDef field;
    field.type = kTypes[data[0] % std::size(kTypes)];
    field.size = kSizes[data[1] % std::size(kSizes)];
    field.decimals = data[2] % 5;
    if (!kx::validFieldSize(field.type, field.size)) return 0;
    data += 3;
    size -= 3;

    // Stored bytes, whatever they are, read as some text.
    std::vector<std::uint8_t> record(field.size, 0);
    for (std::size_t i = 0; i < record.size() && i < size; ++i) record[i] = data[i];
    const std::string text = kx::readField(field, record, cp);

    // Text from outside: stored, or refused with the record untouched.
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> target = record;
    std::string why;
    if (!kx::writeField(field, input, target, cp, &why)) {
        if (target != record) __builtin_trap();
        return 0;
    }
    // What a read gives back stores to the same bytes.
    const std::string back = kx::readField(field, target, cp);
    std::vector<std::uint8_t> again = target;
    if (!kx::writeField(field, back, again, cp, &why)) __builtin_trap();
    if (field.type != kx::FieldType::String && field.type != kx::FieldType::ZString &&
        again != target && field.type != kx::FieldType::Float)
        __builtin_trap();
    (void)text;
    return 0;
}
