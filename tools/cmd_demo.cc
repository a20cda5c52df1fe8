// kxutil demo: a whole demo installation.
#include <string>

#include "tools/command.h"
#include "tools/demo_data.h"

namespace kx::tool {
namespace {

// "1 store", "4 stores".
std::string counted(std::int64_t n, const char* one, const char* many) {
    // Only exactly 1 takes the singular, so zero reads "0 stores".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int runDemo(const Args& args, Io& io) {
    const std::string& dir = args.positional[0];
    // These defaults stand when an option is absent, because parseCount is then not called at all.
    // The lower bound of 1 is the argument given to parseCount; the upper bounds are tested here.
    long long records = 3000, stores = 4;
    if (args.has("--records") && !parseCount(args.option("--records"), 1, records))
        return fail(io, dir, "--records needs a whole number of at least 1");
    if (args.has("--stores") && (!parseCount(args.option("--stores"), 1, stores) || stores > 999))
        return fail(io, dir, "--stores needs a whole number from 1 to 999");
    // Must come before the cast to int below: 100000000 fits a 32-bit int, while a larger long
    // long might not.
    if (records > 100'000'000)
        return fail(io, dir, "--records is more than a demo needs (100000000 at most)");
    DemoSummary summary;
    std::string error;
    if (!makeDemo(dir, static_cast<int>(records), static_cast<int>(stores), error, &summary))
        return report(io, error);
    // The counts are those makeDemo reports in the summary, not the numbers asked for.
    io.out << shown(io, dir) << ": "
           << counted(summary.records, "inventory record", "inventory records") << " in "
           << counted(summary.stores, "store", "stores") << ", "
           << counted(summary.inventoryStyles, "style", "styles") << "; "
           << counted(summary.priceLines, "price-list line", "price-list lines") << ", "
           << counted(summary.stylesMatched, "style", "styles") << " matched ("
           << summary.stylesMatchedSeveral << " in several stores)\n";
    return 0;
}

}  // namespace kx::tool
