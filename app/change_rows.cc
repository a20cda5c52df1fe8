/*
 * Makes the rows that report on a price list line instead of a changed field, both through one
 * helper.
 */
#include "app/change_rows.h"

namespace kx {
namespace {

ChangeEntry noteEntry(EntryKind kind, std::int64_t line, const QString& style,
                      const QString& note) {
    // Whatever isn't set here keeps its default: warning stays false, so the table gives these
    // rows no tint or icon.
    ChangeEntry e;
    e.kind = kind;
    e.line = line;
    e.style = style;
    e.note = note;
    return e;
}

}  // namespace

ChangeEntry unmatchedEntry(std::int64_t line, const QString& style) {
    // The same words columnText() is declared to show for an unmatched row without a note; keep
    // the two alike.
    return noteEntry(EntryKind::Unmatched, line, style,
                     QStringLiteral("no inventory record has this style"));
}

ChangeEntry unreadEntry(std::int64_t line, const QString& why) {
    return noteEntry(EntryKind::Unread, line, QString(), why);
}

}  // namespace kx
