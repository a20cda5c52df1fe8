// WriteNote: the notes on a failure of the inventory file, filed in POSNOTES under
// the type code "IN" and the key of the record involved.

#include <QLabel>
#include <QLineEdit>
#include <cstdint>

#include "errorscreen/btrieve_error.h"
#include "platform/clock.h"

namespace kx {
namespace {

const QString kTypeCode = QStringLiteral("IN");

// A note as the table takes it; the Spacer is left as the record buffer holds it.
void insertNote(VAccess& notes, const QString& key, int counter, const QString& text) {
    notes.setField(QStringLiteral("Date"), QString());
    notes.setField(QStringLiteral("TypeCode"), kTypeCode);
    notes.setField(QStringLiteral("Index"), key);
    notes.setField(QStringLiteral("Counter"), QString::number(counter));
    notes.setField(QStringLiteral("Text"), text);
    (void)notes.Insert();
}

}  // namespace

// No status is looked at: a step that fails leaves the later ones to fail quietly too.
void BtrieveError::WriteNote(const QString& btnChoice) {
    if (!InFile->text().contains(QLatin1String("inventory.btr"), Qt::CaseInsensitive)) return;

    VAccess& notes = btErrorNotes;
    notes.setDictionaryPath(QString());
    notes.setTable(QStringLiteral("POSNOTES"));
    notes.setFilePath(QStringLiteral("POSNOTES.BTR"));
    (void)notes.Open();
    notes.setKeyIndex(0);

    const QString key = KeyVal();
    notes.setField(QStringLiteral("TypeCode"), kTypeCode);
    notes.setField(QStringLiteral("Index"), key);
    // Earlier notes carry the key as the field stored it (cut to its size, without
    // trailing blanks), so that is what they are compared with.
    const QString storedKey = notes.Field(QStringLiteral("Index"));
    (void)notes.GetEqual();

    // A read that fails gives a status (StatusCode) or a text that ends the count.
    std::int16_t count = 1;
    while (notes.StatusCode() == status::Success &&
           notes.Field(QStringLiteral("TypeCode")) == kTypeCode &&
           notes.Field(QStringLiteral("Index")) == storedKey) {
        ++count;
        (void)notes.GetNext();
    }

    const QDateTime now = clock().now();
    insertNote(notes, key, count + 1,
               QStringLiteral("Record Manger Error Occurred ") + dateText(now) + QLatin1Char('/') +
                   timeText(now) + QStringLiteral(" in ") + QStringLiteral("Module "));
    insertNote(notes, key, count + 2,
               QStringLiteral(" Status was ") + txtStatus->text() + QStringLiteral(" User Chose ") +
                   btnChoice);
    if (!lblAdditionalDescription->text().isEmpty()) {
        insertNote(notes, key, count + 3, lblAdditionalDescription->text());
    }
    (void)notes.Close();
}

}  // namespace kx
