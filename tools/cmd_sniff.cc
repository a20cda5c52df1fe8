// kxutil sniff: a layout proposed for a price list, printed as the TOML to save; or, with
// --layout, whether the list fits a saved one.
#include <filesystem>
#include <string>

#include "app/price_layout.h"
#include "app/price_list.h"
#include "app/price_sniff.h"
#include "tools/command.h"

namespace kx::tool {
namespace {

// Every line of `text` as a TOML comment.
void comment(std::ostream& out, const std::string& text) { out << "# " << text << "\n"; }

// Reads the head of the list, has sniffLayout propose a layout and prints it. The remarks go out
// through comment(), so that all of what is printed can be saved as one TOML file.
int propose(const std::string& list, ByteSource& source, Io& io) {
    // One byte more than kSniffBytes is asked for: only when that byte stays unfilled has the
    // whole list been read, which the second argument of sniffLayout tells.
    std::string head(kSniffBytes + 1, '\0');
    std::size_t size = 0;
    std::ptrdiff_t n = 0;
    // A read may give fewer bytes than asked for, so reading goes on until the buffer is full, the
    // source ends (0) or it fails (below 0).
    while (size < head.size() && (n = source.read(head.data() + size, head.size() - size)) > 0) {
        size += std::size_t(n);
    }
    if (n < 0) return fail(io, list, source.error());
    // Without this cut the unread rest of a short list would be sniffed as NUL characters.
    head.resize(size);
    const SniffResult sniffed = sniffLayout(head, size <= kSniffBytes);
    if (!sniffed.found) return fail(io, list, "no layout proposed: " + sniffed.why);
    comment(io.out, "A layout proposed for " + shown(io, list) + " from its first " +
                        std::to_string(sniffed.linesLooked) + " lines. Nothing applies it on");
    comment(io.out, "its own: check it, save it as pricelists/NAME.toml in the dictionary folder");
    comment(io.out, "and run with --layout NAME.");
    for (const std::string& note : sniffed.notes) comment(io.out, note);
    io.out << layoutToml(sniffed.layout);
    return kExitSuccess;
}

int checkFit(const std::string& list, ByteSource& source, const PriceLayout& layout, Io& io) {
    const LayoutFit fit = checkLayoutFit(source, layout, true, 10);
    if (fit.readFailed) return fail(io, list, fit.error);
    if (!fit.headerFault.empty()) {
        return fail(io, list, "does not fit layout " + layout.name + ": " + fit.headerFault);
    }
    // The misfits go to out as "LIST:LINE: why"; the closing count goes to err through fail(),
    // which also makes the exit code a failure.
    for (const Misfit& m : fit.first) {
        io.out << shown(io, list) << ":" << m.line << ": " << m.why << "\n";
    }
    if (fit.misfits > 0) {
        return fail(io, list,
                    std::to_string(fit.misfits) + " of " + std::to_string(fit.records) +
                        " lines do not fit layout " + layout.name);
    }
    io.out << shown(io, list) << ": all " << fit.records << " lines fit layout " << layout.name
           << "\n";
    return kExitSuccess;
}

}  // namespace

int runSniff(const Args& args, Io& io) {
    const std::string& list = args.positional[0];
    const std::string name = args.option("--layout");
    // The name becomes part of a file path below, so it is checked before anything is opened.
    if (args.has("--layout") && !isLayoutName(name)) {
        io.err << "kxutil sniff: --layout needs a plain name of letters, digits, \"-\" and \"_\", "
                  "not \""
               << name << "\" (kxutil sniff --help)\n";
        return kExitUsage;
    }
    // From here on both options are given or neither is, so testing --layout alone settles which
    // of the two jobs runs.
    if (args.has("--layout") != args.has("--dictionary")) {
        io.err << "kxutil sniff: --layout and --dictionary go together (kxutil sniff --help)\n";
        return kExitUsage;
    }
    std::string why;
    const auto file = FileSource::open(list, why);
    if (!file) return fail(io, list, why);
    if (!args.has("--layout")) return propose(list, *file, io);
    const std::string path = (std::filesystem::path(args.option("--dictionary")) / kLayoutFolder /
                              (name + kLayoutExtension))
                                 .string();
    PriceLayout layout;
    LayoutError error;
    if (!readLayoutFile(path, name, layout, error)) return report(io, error.text());
    return checkFit(list, *file, layout, io);
}

}  // namespace kx::tool
