/*
 * Settles which price list a run reads and by which layout, and words each choice for the
 * operator. Both choices take the command line's value first, then a trimmed setting of POS.ini
 * where blank counts as unset, then a default. The chosen paths stay in suite form; localPath()
 * turns them into local ones just before the file system is asked, and an empty answer from it is
 * handled as a path with nothing there.
 */
#include "app/price_list_place.h"

#include <sys/stat.h>

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <string>

#include "app/price_list.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace kx {

// Takes the later of the two kinds of slash, as a path may be in suite or local form. With
// neither, both searches give -1 and mid(0) returns the whole path.
QString PriceListPlace::name() const {
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(slash + 1);
}

PriceListPlace priceListPlace(const QString& named, const QString& besideFolder) {
    if (!named.isEmpty()) return {named, QStringLiteral("named with --price-list")};
    const QString set = settings()
                            .read(QStringLiteral("POS"), QStringLiteral("COSTUPDATER"),
                                  QStringLiteral("PriceList"), QString())
                            .trimmed();
    if (!set.isEmpty()) {
        return {set, QStringLiteral("the setting PriceList of section [COSTUPDATER] in POS.ini")};
    }
    // The two parts are joined as they are, so a folder that is not empty must end with its
    // separator.
    return {besideFolder + QString::fromLatin1(kPriceListName),
            QStringLiteral("beside the program; --price-list FILE, or PriceList= in section "
                           "[COSTUPDATER] of POS.ini, names another")};
}

bool priceListMissing(const QString& path) {
    const std::string local = localPath(path);
    struct stat st {};
    // lstat() does not follow links, so a dangling link counts as present. Errors other than
    // ENOENT, such as a refused permission, mean unreadable and give false.
    return local.empty() || (::lstat(local.c_str(), &st) != 0 && errno == ENOENT);
}

QString lookedInFolder(const QString& path) {
    const std::string local = localPath(path);
    if (local.empty()) return path;  // a share with no place on this machine
    return QFileInfo(QString::fromStdString(local)).absolutePath() + u'/';
}

bool choosePriceLayout(const QString& named, const QString& dictionaryFolder, PriceLayout& layout,
                       QString& why) {
    QString name = named;
    QString source = QStringLiteral("named with --layout");
    if (name.isEmpty()) {
        name = settings()
                   .read(QStringLiteral("POS"), QStringLiteral("COSTUPDATER"),
                         QStringLiteral("PriceListLayout"), QString())
                   .trimmed();
        source = QStringLiteral("the setting PriceListLayout of section [COSTUPDATER] in POS.ini");
    }
    if (name.isEmpty()) {
        layout = PriceLayout{};
        return true;
    }
    const std::string plain = name.toStdString();
    // Must come before the name is built into a path, where a separator in it would lead to
    // another folder.
    if (!isLayoutName(plain)) {
        why = QStringLiteral(
                  "the layout name \"%1\" (%2) is not a plain name of letters, digits, "
                  "\"-\" and \"_\"")
                  .arg(name, source);
        return false;
    }
    QString folder = dictionaryFolder;
    if (!folder.endsWith(u'\\') && !folder.endsWith(u'/')) folder += u'\\';
    const QString file = folder + QString::fromLatin1(kLayoutFolder) + u'\\' + name +
                         QString::fromLatin1(kLayoutExtension);
    const std::string local = localPath(file);
    if (priceListMissing(file)) {
        why = QStringLiteral("the layout %1 (%2) is not in %3")
                  .arg(name, source, lookedInFolder(file));
        return false;
    }
    LayoutError error;
    if (!readLayoutFile(local, plain, layout, error)) {
        why = QStringLiteral("the layout %1 cannot be used: %2")
                  .arg(name, QString::fromStdString(error.text()));
        return false;
    }
    return true;
}

}  // namespace kx
