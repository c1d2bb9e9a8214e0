// Command.h - what tgatool's commands share: the row of the command table, the context a
// command runs in, the exit statuses and the one shape of every message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"
#include "TgaHost.h"

namespace tgatool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Context;

struct Command {
    const char* name;
    const char* synopsis; // the usage lines after "tgatool "
    const char* about;    // the help's text between the usage and the options
    std::vector<OptionRule> options;
    int (*run)(Context&, const Arguments&);
};

struct Context {
    const TgaHost* host = nullptr;
    const Command* command = nullptr; // the command given, once it is known
    bool quiet = false;
    bool verbose = false;
    bool debug = false; // -v twice: also how a batch is run
    // Set once a failure of standard output has been reported, so that the check at exit does
    // not report it twice.
    bool standardOutputReported = false;
};

// The commands' entries, one file each.
int RunInfo(Context& context, const Arguments& args);
int RunDecode(Context& context, const Arguments& args);
int RunEncode(Context& context, const Arguments& args);
int RunDemoCommand(Context& context, const Arguments& args);

// "tgatool: COMMAND: message" and the way to the command's help; returns kExitUsage.
int UsageError(const Context& context, const std::string& message);

// "tgatool: FILE: words", the one shape of every message about a file.
void Report(const std::string& file, const std::string& words);

// Report's "warning: words", unless --quiet.
void Warn(const Context& context, const std::string& file, const std::string& words);

// The value of the option `name`, a count of 1 to `most`, into `count` when given; false with
// the usage error's exit status in `usage` for any other value.
bool ReadCountOption(const Context& context, const Arguments& args, const char* name, uint64_t most,
                     uint64_t& count, int& usage);

// Whether a file operand is "-": standard input, or standard output.
bool IsStandardStream(const std::string& name);

// A path's extension with its dot, in lower case: ".tga" for "A.TGA".
std::string LowerExtension(const std::string& path);

} // namespace tgatool
