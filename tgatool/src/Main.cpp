// Main.cpp - tgatool: a command line over the host library. The command table, the options
// of every command, help, and the dispatch to the command named.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"
#include "Options.h"
#include "PendingOutput.h"
#include "TgaHost.h"

#ifndef TGATOOL_VERSION
// Turns one command line into one run of a command. The arguments are parsed twice, first up to
// the command's name with the common options, then after it with the command's own options added,
// and the two results are merged before the command's function is called. One table drives the
// lookup, the second parse and the help. The host library is opened only once help, version and
// parsing errors have been dealt with, and is closed as Run returns. main then flushes standard
// output, which can still turn a success into a failure.
#define TGATOOL_VERSION "unknown"
#endif

namespace tgatool {
namespace {

// The options every command takes, before or after its name.
const std::vector<OptionRule> kCommonOptions = {
    {"filter", 0, "PATH", "the filter library to load (default: the one beside the host library)"},
    {"quiet", 'q', nullptr, "print errors only: no progress, summaries or warnings"},
    {"verbose", 'v', nullptr, "print a line for each file converted, and the summary of a batch;\n"
                             "twice, also how many files a batch converts at once"},
    {"help", 'h', nullptr, "show this help and exit"},
    {"version", 0, nullptr, "show the version and exit"},
};

// The table is built on the first call and lives until the program ends, so references and
// pointers into it stay valid; Run keeps the address of an entry in its context.
const std::vector<Command>& Commands()
{
    // A synopsis starts without the program's name, which the command's help puts in front. A
    // further line must start with exactly a newline, seven spaces and "tgatool ", because
    // PrintGlobalHelp searches for that text to re-indent it.
    static const std::vector<Command> commands = {
        {"info", "info [--json|--short] [--check] FILE...",
         "Print what each TGA file says about itself: what the filter reports, then the header,\n"
         "colour map, image ID and TGA 2.0 footer and extension area, as 'key: value' lines with a\n"
         "blank line between files, or with --json one JSON object a line; with --short, one line a\n"
         "file, as identify gives. '-' reads standard input.\n"
         "With --check, each file is read to its end and its problems named ('damaged', 'damage'):\n"
         "pixels cut short, an RLE packet past the picture, indices no colour-map entry holds, bytes\n"
         "nothing accounts for, unsound TGA 2.0 areas; the exit status is 1 when a file is damaged.\n",
         {{"json", 0, nullptr, "one JSON object per file, one a line, with the keys of the text form"},
          {"short", 's', nullptr, "one line per file: size, form, depth, compression, origin, file size"},
          {"check", 0, nullptr, "read each file to its end and name every problem (exit 1 when damaged)"}},
         RunInfo},
        {"decode", "decode [OPTIONS] IN.tga OUT.png|OUT.pam\n       tgatool decode [OPTIONS] --out-dir DIR IN.tga...",
         "Convert TGA files to PNG or PAM. A single output takes its format from its name; '-'\n"
         "reads standard input or writes standard output (PNG unless --format pam). With --out-dir,\n"
         "each input gives DIR/NAME.png (or .pam), several at once; a file named twice is decoded once.\n"
         "A colour-mapped file becomes a palette PNG, or a grey one when its map is the grey ramp.\n"
         "Alpha is what the file declares (its extension area's attribute type, else its attribute\n"
         "bits): 16-bit colour with an attribute bit gives RGBA, premultiplied colours are made\n"
         "straight, and 32-bit pixels that declare nothing are opaque when all their alpha is 0.\n",
         {{"out-dir", 0, "DIR", "decode every input into DIR (created when missing)"},
          {"format", 0, "png|pam", "the output format with --out-dir or '-' (default: png)"},
          {"png-level", 0, "N", "compression level of PNG output: 0 (fastest, largest) to 9 (default: 6)"},
          {"fast", 0, nullptr, "the same as --png-level 1: several times faster, somewhat larger"},
          {"jobs", 'j', "N", "files decoded at once in a batch (default: the number of CPUs)"},
          {"threads", 0, "N", "read an uncompressed file in N parts at once (default: 1)"},
          {"alpha", 0, "auto|keep|opaque", "alpha as the file declares it (default), always, or never"},
          {"thumbnail", 0, nullptr, "write the file's postage stamp (its thumbnail), where it has one"},
          {"max-pixels", 0, "N", "refuse a file of more pixels (default: 178956970; 0: no limit)"},
          {"no-clobber", 'n', nullptr, "never replace an existing file (the default replaces it)"}},
         RunDecode},
        {"encode", "encode [OPTIONS] IN OUT.tga\n       tgatool encode [OPTIONS] --out-dir DIR IN...",
         "Convert PNG, JPEG, GIF, BMP, PNM/PAM, WebP, TIFF or TGA files to TGA; '-' reads standard\n"
         "input or writes standard output. With --out-dir, each input gives DIR/NAME.tga, several at\n"
         "once; a file named twice is encoded once. The depth defaults from the input: grey or palette 8,\n"
         "with transparency 32, else 24; a TGA input keeps its own (16 stays 16). The file ends with a\n"
         "TGA 2.0 extension area (software, date, author, comments) and footer, and declares its alpha.\n"
         "A picture is turned as its EXIF orientation says (JPEG, PNG, WebP; TIFF's Orientation tag),\n"
         "as viewers show it, unless --no-auto-orient.\n",
         {{"depth", 0, "8|16|24|32", "bits per pixel of the TGA file"},
          {"rle", 0, nullptr, "run-length encode the pixels"},
          {"author", 0, "TEXT", "the author's name stored in the file (at most 40 ASCII characters)"},
          {"comment", 0, "TEXT", "a comment line stored in the file (at most 80 ASCII characters);\n"
                                 "up to four, one a --comment"},
          {"origin", 0, "top-left|bottom-left", "the corner the first stored row starts at (default: top-left)"},
          {"thumbnail", 0, nullptr, "store a postage stamp of the picture (at most 64 x 64)"},
          {"plain", 0, nullptr, "only the filter's bytes: no extension area or footer, alpha undeclared"},
          {"no-auto-orient", 0, nullptr, "keep the rows as stored, not turned as the input's EXIF orientation says"},
          {"frame", 0, "N", "the frame of an animated GIF or WebP, or the page of a TIFF, to take (default: 1)"},
          {"out-dir", 0, "DIR", "encode every input into DIR (created when missing)"},
          {"jobs", 'j', "N", "files encoded at once in a batch (default: the number of CPUs)"},
          {"max-pixels", 0, "N", "refuse an input of more pixels (default: 178956970; 0: no limit)"},
          {"no-clobber", 'n', nullptr, "never replace an existing file (the default replaces it)"}},
         RunEncode},
        {"demo", "demo [DIR]",
         "Save a built-in picture in all eight TGA forms into DIR (default: demo-out), load each\n"
         "back, check it and print sizes and times.\n",
         {},
         RunDemoCommand},
    };
    return commands;
}

// Both help texts end with this. The leading newline sets it apart from the options above, so
// callers append it without a separator.
const char kFooter[] =
    "\nFiles stored right to left are mirrored into place. Outputs appear under their own name\n"
    "only when complete; an existing file is replaced (keeping its permissions) unless it is\n"
    "read-only to you or --no-clobber is given, and an input is never written over.\n"
    "Exit status: 0 on success, 1 when a file failed, 2 on a usage error.\n";

// The text is built whole and written at once. The result of the write is not looked at here: a
// failure stays in the stream's error flag, which CloseStandardOutput tests before the tool exits.
void PrintGlobalHelp()
{
    std::string text = "Usage: tgatool [OPTIONS] COMMAND [ARGUMENTS]\n\nCommands:\n";
    // A synopsis's further lines, "tgatool" and all, become indented lines of the list.
    const std::string continued = "\n       tgatool ";
    for (const Command& command : Commands()) {
        std::string synopsis = command.synopsis;
        // For decode, the text "\n       tgatool decode [OPTIONS] --out-dir" becomes "\n  decode
        // [OPTIONS] --out-dir", level with the two spaces put before the first line. The search
        // goes on one past the newline just written, so every further line is found once.
        for (size_t at = synopsis.find(continued); at != std::string::npos; at = synopsis.find(continued, at + 1))
            synopsis.replace(at, continued.size(), "\n  ");
        text += "  " + synopsis + "\n";
    }
    text += "\n'tgatool COMMAND --help' describes a command and its options.\n\nOptions of every command:\n";
    text += DescribeOptions(kCommonOptions);
    text += kFooter;
    std::fputs(text.c_str(), stdout);
}

void PrintCommandHelp(const Command& command)
{
    std::string text = std::string("Usage: tgatool ") + command.synopsis + "\n\n" + command.about;
    // A command may have no options of its own, as demo has none; the heading is then left out
    // rather than printed over nothing.
    if (!command.options.empty())
        text += "\nOptions:\n" + DescribeOptions(command.options);
    text += "\nOptions of every command:\n" + DescribeOptions(kCommonOptions);
    text += kFooter;
    std::fputs(text.c_str(), stdout);
}

// Closes the host library's filter when the tool leaves.
struct OpenHost {
    // Owned here. The context receives a plain copy of this pointer, which must not be used after
    // Run has returned.
    TgaHost* host = nullptr;
    ~OpenHost() { TgaHostClose(host); }
};

// Parses the command line and runs the command it names; `standardOutputReported` tells the
// check at exit whether a failure of standard output has been reported already.
int Run(int argc, char** argv, bool& standardOutputReported)
{
    Context context;
    const std::vector<std::string> all(argv + 1, argv + argc);
    Arguments before;
    std::vector<std::string> rest;
    std::string error;
    // The parse stops at the command's name because what follows can only be judged by that
    // command's options. From "-q decode --fast a.tga b.png", quiet goes into `before`, and
    // "decode" with everything after it into `rest`.
    if (!ParseArguments(all, {&kCommonOptions}, true, before, rest, error))
        return UsageError(context, error);
    // Tested before the check for a missing command, so that "tgatool --help" works alone. Given
    // before a command's name, it shows the global help, not that command's.
    if (before.Has("help")) {
        PrintGlobalHelp();
        return kExitOk;
    }
    if (before.Has("version")) {
        std::printf("tgatool %s\n", TGATOOL_VERSION);
        return kExitOk;
    }
    if (rest.empty())
        return UsageError(context, "no command given");
    const auto& commands = Commands();
    // The name must match whole and in the same case; an abbreviation is an unknown command.
    const auto found = std::find_if(commands.begin(), commands.end(),
                                    [&](const Command& c) { return rest.front() == c.name; });
    if (found == commands.end())
        return UsageError(context, "unknown command '" + rest.front() + "'");
    context.command = &*found;

    // A "--" before the command ends the options of the whole command line.
    std::vector<std::string> after(rest.begin() + 1, rest.end());
    // The first parse has consumed the "--", so it is put back for the second. In "tgatool -- info
    // --json", the second parse then sees "--", "--json" and takes --json as a file to read, not
    // as an option.
    if (before.endedOptions)
        after.insert(after.begin(), "--");
    Arguments args;
    std::vector<std::string> none;
    // This parse runs to the end of the arguments instead of stopping at an operand, so nothing is
    // left over and `none` merely fills the parameter.
    if (!ParseArguments(after, {&found->options, &kCommonOptions}, false, args, none, error))
        return UsageError(context, error);
    // Options given before the name go in front, which keeps the order of the command line. Value
    // returns the last one given, so in "--filter a decode --filter b" the filter is b.
    args.options.insert(args.options.begin(), before.options.begin(), before.options.end());
    // Asked again because the option may also follow the command's name. It comes before the host
    // library is opened, so help and version work even when no filter can be loaded.
    if (args.Has("help")) {
        PrintCommandHelp(*found);
        return kExitOk;
    }
    if (args.Has("version")) {
        std::printf("tgatool %s\n", TGATOOL_VERSION);
        return kExitOk;
    }
    context.quiet = args.Has("quiet");
    // Quiet wins over verbose wherever the two stand, and so switches off debug as well.
    context.verbose = args.Has("verbose") && !context.quiet;
    // Has cannot tell one use from two, so the merged list is counted: "-v decode -v" gives 2 and
    // turns debug on, a single -v gives 1 and does not. Comparing the rule's long name counts -v
    // and --verbose alike.
    context.debug = context.verbose && std::count_if(args.options.begin(), args.options.end(), [](const GivenOption& o) {
                                           return std::strcmp(o.rule->longName, "verbose") == 0;
                                       }) > 1;

    const std::string* filterPath = args.Value("filter");
    TgaHostError opening{};
    // Declared at this level so that the library stays open while the command runs and is closed
    // on either return below. A null path asks for the default filter.
    OpenHost opened{TgaHostOpen(filterPath != nullptr ? filterPath->c_str() : nullptr, &opening)};
    if (opened.host == nullptr) {
        Report(filterPath != nullptr ? *filterPath : std::string("the filter beside the host library"), opening.message);
        return kExitFailed;
    }
    context.host = opened.host;
    // Past `ulimit -f` the system would end the tool without a word; ignored, the write that
    // passes the limit fails (EFBIG), and the tool says so and keeps the old file.
    std::signal(SIGXFSZ, SIG_IGN);
    // Installed before the command runs, so that a signal arriving while it writes its outputs is
    // already covered.
    PendingOutput::InstallSignalCleanup();
    const int status = found->run(context, args);
    // The context ends with Run, but main still needs this answer. The earlier returns leave
    // main's false in place, so help text that could not be written is still reported.
    standardOutputReported = context.standardOutputReported;
    return status;
}

// As cat does: output lost on its way (a full disk, a closed pipe) makes the command fail,
// even when everything was written into the stream's buffer.
int CloseStandardOutput(int status, bool reported)
{
    // Cleared so that a value found after the flush comes from the flush and not from some earlier
    // call.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    // Both tests are needed: a flush with nothing left to write can succeed although an earlier
    // write failed, and only the stream's error flag remembers that.
    if (flushed && std::ferror(stdout) == 0)
        return status;
    // A failure of the flush gives its reason, such as "write error: No space left on device"; one
    // known only from the flag gives plain "write error". Even when the message is skipped as
    // already reported, the incoming status is replaced by kExitFailed.
    if (!reported)
        Report("standard output", std::string("write error") + (reason != 0 ? ": " : "") +
                                      (reason != 0 ? std::strerror(reason) : ""));
    return kExitFailed;
}

} // namespace
} // namespace tgatool

int main(int argc, char** argv)
{
    bool standardOutputReported = false;
    // Run has to return first: only then has the command written all its output, and the flush
    // below can judge the whole of it.
    const int status = tgatool::Run(argc, argv, standardOutputReported);
    return tgatool::CloseStandardOutput(status, standardOutputReported);
}
