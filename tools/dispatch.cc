// kxutil's command word dispatch, usage and per-command help, and the checks of a
// command line made before a command runs.
#include <array>
#include <string>
#include <string_view>

#include "engine/key_codec.h"
#include "tools/command.h"
#include "tools/suite_path.h"

namespace kx::tool {
namespace {

// Turns a kxutil command line into one call of a command function and returns its exit status. A
// constant table holds a row for each command, and the same row drives the usage list, the help
// text, the parsing and the checks, so a new command needs a row and its function. The command
// word picks the row; parseArgs splits the remaining words and checks counts, required options and
// numbers, then takePaths replaces suite paths with local ones, and operandsFit checks what the
// results name. The function runs only when all of these pass. The steps share one Args, which
// takePaths rewrites in place.
struct Command {
    std::string_view name;
    // Written without the leading "kxutil", which printUsage and the help branch put in front;
    // parseArgs also quotes it after "expects" when the number of positionals is wrong.
    std::string_view synopsis;
    // Lines are broken by hand and the last has no line end, because the help branch adds one.
    std::string_view help;
    // At most 2, the size of operands: takePaths and operandsFit index operands by the position of
    // each positional.
    std::size_t positionals;                   // exactly this many
    // Slots a row does not fill stay empty, and contains skips them. A command that needs a fourth
    // such option needs a larger array here.
    std::array<std::string_view, 3> valued;    // options that take a value
    // A name here must also stand in valued, or parseArgs would refuse it as unknown when given
    // and as missing when not.
    std::array<std::string_view, 2> required;  // of those, the ones that must be given
    // Operand::Word keeps the text as typed; any other kind sends it through resolvePath. In a row
    // with one positional the second slot is never read.
    std::array<Operand, 2> operands;           // what each positional names
    // Called only after parsing, path resolution and the operand check have passed; its result
    // becomes the result of runKxutil.
    int (*run)(const Args&, Io&);
    // Last and with a default, so that rows of commands without flags can end at their function.
    std::array<std::string_view, 1> flags{};  // options that take no value
};

// Options whose value is a whole number in a range; any other value is a usage error.
struct Counted {
    // Matched by spelling alone, whatever the command, so an option of this name gets the same
    // range in each command that takes it.
    std::string_view option;
    // Both bounds are themselves allowed.
    long long min, max;
    // Put into the error text between "needs" and the range, so it is worded as a noun phrase.
    std::string_view what;
};
// The --store option of history is not listed, so parseArgs passes its value on unchecked.
constexpr std::array<Counted, 3> kCounted{{
    {"--key", 0, kMaxKeyNumber, "a key number"},
    {"--records", 1, 100'000'000, "a number of records"},
    {"--stores", 1, 999, "a number of stores"},
}};

// Also marks destinations that need not exist yet, such as DEST of backup and copy.
constexpr Operand kFile = Operand::RecordFile;

// The size must equal the number of rows. Too many rows do not compile, but too few do: the spare
// entry would have an empty name and a null function, and an empty command word would match it.
// Row order is the order of the usage list.
constexpr std::array<Command, 17> kCommands{{
    {"create",
     "create FILE --dictionary DIR --table NAME",
     "Makes an empty record file with the record length and keys of table NAME\n"
     "in the data dictionary of folder DIR.",
     1,
     {"--dictionary", "--table"},
     {"--dictionary", "--table"},
     {kFile},
     runCreate},
    {"load",
     "load FILE SEQFILE",
     "Inserts every record of the unformatted sequential file SEQFILE (\"-\" is\n"
     "standard input) into FILE, all or none: the records are read one at a time\n"
     "and written in one transaction, which the first bad record takes back whole\n"
     "(a malformed file, a record of the wrong length, a value on a key without\n"
     "duplicates that repeats one of SEQFILE or is in FILE already). Other\n"
     "programs' writes to FILE wait until the last record is in.",
     2,
     {},
     {},
     {kFile, Operand::Input},
     runLoad},
    {"save",
     "save FILE SEQFILE [--key N]",
     "Writes every record of FILE, in the order of key N (default the file's first\n"
     "key), to the unformatted sequential file SEQFILE (\"-\" is standard output).",
     2,
     {"--key"},
     {},
     {kFile, Operand::Output},
     runSave},
    {"import",
     "import FILE CSVFILE --dictionary DIR --table NAME",
     "Inserts one record per row of CSVFILE (\"-\" is standard input) into FILE,\n"
     "all or none, as load does. The first row names the fields (letter case does\n"
     "not matter); values take the forms that export writes; fields not named are\n"
     "blank or zero. CSVFILE is in the 8-bit code page unless it begins with a\n"
     "UTF-8 byte-order mark.",
     2,
     {"--dictionary", "--table"},
     {"--dictionary", "--table"},
     {kFile, Operand::Input},
     runImport},
    {"export",
     "export FILE CSVFILE --dictionary DIR --table NAME [--key N]",
     "Writes every record of FILE as a CSV row, in the order of key N (default the\n"
     "file's first key), after a row of all field names in dictionary order.\n"
     "CSVFILE (\"-\" is standard output) is written in the 8-bit code page.",
     2,
     {"--dictionary", "--table", "--key"},
     {"--dictionary", "--table"},
     {kFile, Operand::Output},
     runExport},
    {"stat",
     "stat FILE",
     "Prints the record length, page size, number of records and each key's\n"
     "segments and flags, and each journal kept beside the file (kxutil kept).",
     1,
     {},
     {},
     {kFile},
     runStat},
    {"check",
     "check FILE",
     "Verifies the file's structure and records; exits 3 with the reason when it\n"
     "is not sound. Names each journal kept beside the file (kxutil kept), which\n"
     "leaves the exit status to the file's soundness.",
     1,
     {},
     {},
     {kFile},
     runCheck},
    {"backup",
     "backup FILE DEST",
     "Copies record file FILE, which programs may have open and be writing, to the\n"
     "new file DEST as it stood at one moment: every record committed before the\n"
     "copy began is in it. DEST appears only when complete, one whole record file\n"
     "with no side files; an existing DEST is never overwritten.",
     2,
     {},
     {},
     {kFile, kFile},
     runBackup},
    {"restore",
     "restore BACKUP FILE",
     "Puts the backup BACKUP back as record file FILE, whole or not at all. BACKUP\n"
     "must check sound, and no other program may have FILE open (those that do are\n"
     "named). The journal's side files beside FILE (FILE-wal, FILE-shm) are set\n"
     "aside as FILE-wal.replaced-<time> and so on, never applied to the backup, and\n"
     "the journals kept beside FILE (kxutil kept) are dismissed. FILE stays as it was\n"
     "until the whole copy takes its place in one step.",
     2,
     {},
     {},
     {kFile, kFile},
     runRestore},
    {"kept",
     "kept FILE [--apply NAME | --dismiss NAME]",
     "Lists the journals kept beside record file FILE (FILE-wal.stale-<time>): side\n"
     "files of a program killed while it wrote that the first program to open FILE\n"
     "then found not to be FILE's own (a backup or another file put in its place), so\n"
     "it set them aside, applied nothing and wrote an event-log warning. Until each is\n"
     "decided on, kxutil stat and check name it and the update run refuses to write.\n"
     "--apply NAME (as listed, or the name alone) applies the journal to a copy of\n"
     "FILE, checks the copy as check does and puts it in FILE's place in one rename;\n"
     "refused while a program has FILE open, and nothing changes when the copy is not\n"
     "sound. The journal is then renamed FILE-wal.applied-<time>. --dismiss NAME keeps\n"
     "FILE as it is and renames the journal FILE-wal.dismissed-<time>. Nothing is\n"
     "deleted.",
     1,
     {"--apply", "--dismiss"},
     {},
     {kFile},
     runKept},
    {"copy",
     "copy SOURCE DEST [--without-journal]",
     "Copies record file SOURCE to the new record file DEST, either of them in a\n"
     "folder or on a server (postgresql://USER@HOST/DATABASE#NAME): the description,\n"
     "every record, byte for byte and at its own position, and the change journal,\n"
     "as SOURCE stood at one moment while its programs go on, so that the runs made\n"
     "on SOURCE are listed, reported and undone on DEST (--without-journal: DEST\n"
     "starts with none). All or nothing: a copy that fails, is killed or loses its\n"
     "server leaves no DEST. An existing DEST is never overwritten. A .toml file is\n"
     "the data dictionary (dictionary.toml): it must parse, and goes up to a server\n"
     "(beside its record files) or back down.\n"
     "A record file's copy, backup or restore is built under a temporary name beside\n"
     "DEST (DEST.kxcopy-XXXXXX, on a server too) and put in place in one step; one\n"
     "that a stopped run left is removed by the next run to the same DEST.",
     2,
     {},
     {},
     {kFile, kFile},
     runCopy,
     {"--without-journal"}},
    {"demo",
     "demo DIR [--records N] [--stores S]",
     "Makes a demo installation in DIR (created, or an existing empty folder): the\n"
     "data dictionary, POSNOTES.BTR and the price list CVOCT2021COST.CSV in DIR;\n"
     "inventory.btr (N records, default 3000, over S stores, default 4), ZPASS.BTR\n"
     "and filecopy.avi in DIR/Data.",
     1,
     {"--records", "--stores"},
     {},
     {Operand::Folder},
     runDemo},
    {"runs",
     "runs FILE",
     "Lists the runs in FILE's change journal, oldest first: number, kind, when it\n"
     "started and ended, its outcome, how many records it changed and how many notes\n"
     "it left (price-list lines that changed nothing), then its details indented.\n"
     "A file that no run has changed has no runs.",
     1,
     {},
     {},
     {kFile},
     runRuns},
    {"undo",
     "undo FILE RUN [--dry-run] [--dictionary DIR [--table NAME]]",
     "Undoes run RUN of FILE's change journal (kxutil runs lists them): every record\n"
     "provably still as the run left it gets its bytes from before the run back; a\n"
     "record changed since (or deleted) is left alone and named: by its item and store\n"
     "with --dictionary DIR (the table --table NAME, default Inventory, of DIR's data\n"
     "dictionary), else by its position in FILE. A run\n"
     "still going is refused (status 85, its program named), and so is a run whose\n"
     "journal is damaged (status 2): nothing is written. The undo is a run of its own\n"
     "in the journal. --dry-run says what would be done and writes nothing. Exits 0\n"
     "when every record was restored, 1 when some were left alone or the undo failed\n"
     "or was refused, 3 when FILE cannot be opened.",
     2,
     {"--dictionary", "--table"},
     {},
     {kFile, Operand::Word},  // RUN is a number, checked by the command
     runUndo,
     {"--dry-run"}},
    {"sniff",
     "sniff LIST [--layout NAME --dictionary DIR]",
     "Proposes a layout for the price list LIST from its first lines (the encoding,\n"
     "separator, decimal and thousands marks, a header, the style, cost and retail\n"
     "columns) and prints it as the TOML to save as DIR/pricelists/NAME.toml; nothing\n"
     "applies it on its own. With --layout NAME, reads LIST by DIR/pricelists/NAME.toml\n"
     "and prints the lines that do not fit it (exit 1), or that all do.",
     1,
     {"--layout", "--dictionary"},
     {},
     {Operand::Input},
     runSniff},
    {"history",
     "history FILE ITEM --dictionary DIR [--table NAME] [--store N] [--csv]",
     "Lists every change FILE's change journal holds of item ITEM (its Item Number;\n"
     "with --store N, of that store's record only), oldest first: each run (number,\n"
     "kind, start, price list and its SHA-256) and under it each field changed, old\n"
     "-> new, as the table --table NAME (default Inventory) of DIR's data dictionary\n"
     "decodes it, and the undo that restored it, if one did. --csv writes the same as\n"
     "CSV for a spreadsheet. A journal written before its index of positions is read\n"
     "through, said on standard error. Exits 1 when FILE has no record of ITEM.",
     2,
     {"--dictionary", "--table", "--store"},
     {"--dictionary"},
     {kFile, Operand::Word},
     runHistory,
     {"--csv"}},
    {"where",
     "where PATH",
     "Prints the file or folder PATH names on this machine: a suite path\n"
     "(C:\\Kestrix\\Data\\, \\\\server\\share\\...) through [Drives] of POS.ini as the\n"
     "programs find it, names found whatever their case (a drive or share on a\n"
     "server as ADDRESS#NAME); any other path as it is. Exits 1 for a drive or\n"
     "share that names nothing here.",
     1,
     {},
     {},
     {Operand::Folder},
     runWhere},
}};

// The stream is the caller's choice: standard output when help was asked for, the error stream
// when no command was given. The command lines come from the table, but the exit codes are plain
// text to be kept in step by hand.
void printUsage(std::ostream& os) {
    os << "usage: kxutil COMMAND ARGS...\n";
    for (const Command& c : kCommands) os << "  kxutil " << c.synopsis << "\n";
    os << "kxutil COMMAND --help describes a command; kxutil --version gives the version.\n"
          "Exit codes: 0 done; 1 the operation failed (the reason is on standard error);\n"
          "2 a usage error (an unknown command or option, missing or extra words, an\n"
          "option value of the wrong form); 3 check found the file not sound, or undo\n"
          "could not open it.\n";
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
    // Empty slots are padding. Without the test for them, an empty word on the command line would
    // match one and be taken for an option instead of a positional.
    for (std::string_view v : list)
        if (!v.empty() && v == s) return true;
    return false;
}

// Splits the words after the command into positionals and options; false with
// `why` on an unknown option, a missing value or the wrong number of positionals.
bool parseArgs(const Command& c, std::span<const std::string> words, Args& args, bool& help,
               std::string& why) {
    // Counted by index because an option with a value consumes the following word too.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Returns before the counts and required options are checked, so "load --help" works
        // without its two files. Words are read left to right, though, so an unknown option
        // standing earlier is reported first. When help is set, args may be incomplete and must
        // not be used.
        if (w == "--help" || w == "-h") {
            help = true;
            return true;
        }
        // Must come before the general test for "--": a flag is not in valued, so "--dry-run"
        // would otherwise be refused as unknown.
        if (contains(c.flags, w)) {
            args.options[w] = "";
            continue;
        }
        // A lone "-" (a standard stream) and a lone "--" fall through to the positionals, as does
        // a word with a single dash other than -h.
        if (w.size() > 2 && w.starts_with("--")) {
            // Looked up in this command's row only: --records is accepted by demo and unknown to
            // save.
            if (!contains(c.valued, w)) {
                why = "unknown option " + w;
                return false;
            }
            // Guards the step to the next word below, which would otherwise read past the end.
            if (i + 1 == words.size()) {
                why = w + " needs a value";
                return false;
            }
            // The next word is the value whatever it looks like, even one that begins with dashes.
            // An option given twice keeps its last value.
            args.options[w] = words[++i];
        } else {
            args.positional.push_back(w);
        }
    }
    // "save a.btr" has one positional where the row says 2, and gets "expects save FILE SEQFILE
    // [--key N]". Later code relies on this equality when it indexes operands.
    if (args.positional.size() != c.positionals) {
        why = "expects " + std::string(c.synopsis);
        return false;
    }
    // Reports the first one missing in the row's order, so create without either option names
    // --dictionary.
    for (std::string_view r : c.required)
        if (!r.empty() && !args.has(r)) {
            why = std::string(r) + " is required";
            return false;
        }
    // Checked here, while nothing has been opened, so a bad number counts as a usage error and not
    // as a failed operation.
    for (const Counted& rule : kCounted) {
        long long n = 0;
        const std::string value = args.option(rule.option);
        // Presence is tested first, so an option left out passes. parseCount is given the lower
        // bound; the upper one is tested here. "--stores 1000" gives: --stores needs a number of
        // stores, a whole number from 1 to 999, not "1000".
        if (args.has(rule.option) && (!parseCount(value, rule.min, n) || n > rule.max)) {
            why = std::string(rule.option) + " needs " + std::string(rule.what) +
                  ", a whole number from " + std::to_string(rule.min) + " to " +
                  std::to_string(rule.max) + ", not \"" + value + "\"";
            return false;
        }
    }
    return true;
}

// The first positional that names a folder or a device where a file belongs, reported.
bool operandsFit(const Command& c, const Args& args, Io& io) {
    // Stops at the first misfit, so one message is printed even when both operands are wrong.
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
        // An empty reason means the operand fits its kind.
        const std::string why = misplaced(args.positional[i], c.operands[i]);
        if (!why.empty()) {
            fail(io, args.positional[i], why);
            return false;
        }
    }
    return true;
}

// Options whose value is a folder or a file, taken through the path layer as the
// positionals are.
constexpr std::array<std::string_view, 1> kPathOptions{"--dictionary"};

// Takes each path of the command line that is written as the suite writes it to the
// file it names, and notes what was typed for the messages. False, reported with
// nothing done, for one that names nothing here (an unmapped drive or share).
bool takePaths(const Command& c, Args& args, TypedPaths& typed, Io& io) {
    const auto take = [&](std::string& word) {
        // A standard stream has no path to resolve, so the word stays for the command to
        // recognise.
        if (word == "-") return true;
        std::string local, why;
        if (!resolvePath(word, local, why)) {
            fail(io, word, why + "; nothing done");
            return false;
        }
        // Keyed by the resolved name with the typed text as the value, and done before word is
        // overwritten, which would lose that text. Paths that resolve to themselves need no entry.
        if (local != word) typed.emplace(local, word);
        word = local;
        return true;
    };
    // Words such as ITEM of history and RUN of undo are not paths and stay exactly as typed.
    for (std::size_t i = 0; i < args.positional.size(); ++i)
        if (c.operands[i] != Operand::Word && !take(args.positional[i])) return false;
    // An option that was not given is skipped. Names not in kPathOptions, such as the journal name
    // after --apply, are left untouched.
    for (std::string_view name : kPathOptions)
        if (auto it = args.options.find(name); it != args.options.end() && !take(it->second))
            return false;
    return true;
}

}  // namespace

// Expects the words without the program name: argv[0] is the command word.
int runKxutil(std::span<const std::string> argv, Io& io) {
    // Calling with no words is a mistake, so the usage goes to the error stream with the usage
    // status, unlike the same text asked for by --help. The return also makes the uses of argv[0]
    // below valid.
    if (argv.empty()) {
        printUsage(io.err);
        return kExitUsage;
    }
    if (argv[0] == "--help" || argv[0] == "-h" || argv[0] == "help") {
        printUsage(io.out);
        return kExitSuccess;
    }
    if (argv[0] == "--version") {
        io.out << "kxutil " << KX_VERSION << "\n";
        return kExitSuccess;
    }
    for (const Command& c : kCommands) {
        // The match is exact, including letter case; a word that fits no row falls out of the loop
        // to the message at the end.
        if (c.name != argv[0]) continue;
        Args args;
        bool help = false;
        std::string why;
        // A usage error ends here, before any path has been resolved.
        if (!parseArgs(c, argv.subspan(1), args, help, why)) {
            io.err << "kxutil " << c.name << ": " << why << " (kxutil " << c.name << " --help)\n";
            return kExitUsage;
        }
        // Has to precede any use of args, since parseArgs stops at the help word and leaves the
        // rest unread.
        if (help) {
            io.out << "usage: kxutil " << c.synopsis << "\n" << c.help << "\n";
            return kExitSuccess;
        }
        TypedPaths typed;
        // Shares the caller's streams and watch and adds the table of typed names, so that
        // messages can show a path as the user wrote it. It points to typed, which lives until the
        // command has returned.
        Io inner{io.out, io.err, io.watch, &typed};
        // Resolution comes first so that operandsFit judges the place a path leads to, not its
        // suite spelling. Either refusal gives kExitFailed and not kExitUsage, because the command
        // line itself was well formed.
        if (!takePaths(c, args, typed, inner)) return kExitFailed;
        if (!operandsFit(c, args, inner)) return kExitFailed;
        return c.run(args, inner);
    }
    // Affects the wording only: "--foo" is called an unknown option and "foo" an unknown command,
    // with the same exit status.
    const char* what = argv[0].starts_with("-") ? "option" : "command";
    io.err << "kxutil: unknown " << what << " \"" << argv[0] << "\" (kxutil --help)\n";
    return kExitUsage;
}

}  // namespace kx::tool
