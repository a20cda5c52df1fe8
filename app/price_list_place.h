#pragma once
// Where a run looks for its price list, and what to tell the operator when nothing is
// there. No widgets.

#include <QString>

#include "app/price_layout.h"

namespace kx {

// Where a run finds its price list: the one named on the command line (--price-list),
// else the setting "PriceList" of section "COSTUPDATER" (a suite path, as the data folder
// is, or a local one), else kPriceListName in `besideFolder` (the program's folder; empty:
// the current folder).
struct PriceListPlace {
    QString path;          // for the path layer
    QString source;        // how it was chosen, in words: "beside the program", ...
    QString name() const;  // the file's name, without its folder
};
PriceListPlace priceListPlace(const QString& named, const QString& besideFolder);
// Whether nothing at all stands at `path` (a suite or local path), not even a folder or a
// link: the list is missing, not unreadable.
bool priceListMissing(const QString& path);
// The local folder that holds `path`, ending with "/": where the list was looked for.
QString lookedInFolder(const QString& path);

// The layout a run reads its list by: the one named on the command line (--layout), else
// the setting "PriceListLayout" of section "COSTUPDATER", else the specified layout.
// A named one is pricelists/NAME.toml in `dictionaryFolder` (a suite path). False with
// `why` for a name that is not a plain name (isLayoutName), a file that is not there
// (its path said) and one that cannot be read as a layout ("FILE:LINE: why").
bool choosePriceLayout(const QString& named, const QString& dictionaryFolder, PriceLayout& layout,
                       QString& why);

}  // namespace kx
