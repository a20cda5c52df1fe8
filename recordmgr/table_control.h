#pragma once
// What the status handler reads of a table control after an operation.

#include <QString>
#include <cstdint>

namespace kx {

class TableControl {
public:
    virtual ~TableControl() = default;
    virtual std::int16_t StatusCode() const = 0;  // status of the last operation
    virtual QString FilePath() const = 0;         // the data file path as it was set
    virtual QString Field(int index) const = 0;   // field text of the current record; 0 the first
};

}  // namespace kx
