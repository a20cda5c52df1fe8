#pragma once
// The message boxes of the update run, with their exact texts.

#include <QString>
#include <QStringList>
#include <cstdint>

#include "platform/dialogs.h"

namespace kx {

MessageBoxSpec priceListMissingMessage();  // the price list is not in the program's folder
MessageBoxSpec backupQuestion();           // "Continue?" (line breaks: CR alone)
MessageBoxSpec resalePriceQuestion();      // the retail option is on (CR LF pairs)
MessageBoxSpec retailOffNotice();          // No to the resale question
MessageBoxSpec runCompleteMessage(std::int32_t updateCount);
// The price list exists but cannot be read: names the file and the reason, and how many
// records were already updated when there were any.
MessageBoxSpec priceListUnreadableMessage(const QString& file, const QString& reason,
                                          std::int32_t updateCount);

// The inventory file could not be written (at Start, or by an Update or commit of the
// run): names the file, the status and its meaning, and how many records were written,
// and how many more it may also hold (a commit the server never confirmed).
MessageBoxSpec inventoryNotUpdatedMessage(const QString& file, std::int16_t status,
                                          std::int32_t written, std::int32_t inDoubt = 0);

// Journals set aside beside the inventory file `file` (a local path) and kept for the
// operator to decide on (kxutil kept): told when the window opens the file, and at
// Start, which then writes nothing.
MessageBoxSpec keptJournalMessage(const QString& file, const QStringList& journals);
// Start or Undo refused while a journal set aside beside the inventory waits for a
// decision; `title` the box's.
MessageBoxSpec keptJournalRefusal(const QString& file, const QStringList& journals,
                                  const QString& title = QStringLiteral("Inventory Not Updated"));
// The settings file exists but cannot be read (`why` names it): the program goes on with
// the default settings.
MessageBoxSpec settingsUnreadableMessage(const QString& why);
// A setting could not be saved (`why` names the file and the reason).
MessageBoxSpec settingNotSavedMessage(const QString& what, const QString& why);

// The run's report could not be written; the run itself stands as told.
MessageBoxSpec reportNotWrittenMessage(const QString& why);
// The run's end could not be recorded in the change journal; the run stands as told.
MessageBoxSpec endNotRecordedMessage(const QString& why);
// The window's journal menu items with no inventory open, or no run to look at.
MessageBoxSpec inventoryNotOpenMessage(const QString& title);
MessageBoxSpec noRunMessage(const QString& title);
// The undo of the last update ended: records restored, those left alone, the report.
MessageBoxSpec undoCompleteMessage(std::int64_t restored, std::int64_t leftAlone,
                                   const QString& reportPath);
MessageBoxSpec undoCancelledMessage(std::int64_t restored, const QString& reportPath);
// The undo was refused before it wrote anything: the run is still going (its program
// named), or its journal is damaged.
MessageBoxSpec undoRefusedMessage(const QString& why);

}  // namespace kx
