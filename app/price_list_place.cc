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
    return {besideFolder + QString::fromLatin1(kPriceListName),
            QStringLiteral("beside the program; --price-list FILE, or PriceList= in section "
                           "[COSTUPDATER] of POS.ini, names another")};
}

bool priceListMissing(const QString& path) {
    const std::string local = localPath(path);
    struct stat st {};
    return local.empty() || (::lstat(local.c_str(), &st) != 0 && errno == ENOENT);
}

QString lookedInFolder(const QString& path) {
    const std::string local = localPath(path);
    if (local.empty()) return path;  // a share with no place on this machine
    return QFileInfo(QString::fromStdString(local)).absolutePath() + u'/';
}

}  // namespace kx
