#pragma once
// The table control as the status handler sees it after an operation, set by a test.

#include <QString>
#include <cstdint>

#include "engine/status.h"
#include "recordmgr/table_control.h"

namespace kx {

class ScriptedTable : public TableControl {
public:
    std::int16_t StatusCode() const override { return status; }
    QString FilePath() const override { return path; }
    QString Field(int index) const override { return index == 0 ? firstField : QString(); }

    Status status = status::Success;
    QString path = QStringLiteral("C:\\Kestrix\\Data\\inventory.btr");
    QString firstField = QStringLiteral("CV-1001");
};

}  // namespace kx
