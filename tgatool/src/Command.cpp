// Command.cpp - the messages every command gives, and the names it reads operands by.
#include "Command.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tgatool {

// Prints to standard error in two shapes: UsageError speaks for the command in the context and
// returns the exit status its caller passes on, while Report speaks for a file. Warn goes through
// Report, so a warning that ends in the system's words for EFBIG gets the same note about the size
// limit. ReadCountOption leaves `count` alone when the option is absent, so the caller sets the
// default first; a bad value is reported at once and only the status travels back in `usage`.
int UsageError(const Context& context, const std::string& message)
{
    const Command* command = context.command;
    const std::string prefix = command != nullptr ? std::string(command->name) + ": " : std::string();
    const std::string hint = command != nullptr ? std::string("Try 'tgatool ") + command->name + " --help'"
                                                : std::string("Try 'tgatool --help'");
    std::fprintf(stderr, "tgatool: %s%s\n%s for more information.\n", prefix.c_str(), message.c_str(), hint.c_str());
    return kExitUsage;
}

void Report(const std::string& file, const std::string& words)
{
    // The system's words for EFBIG ("File too large") do not say that a limit stood in the way.
    const std::string tooLarge = std::strerror(EFBIG);
    // The size test comes first because the subtraction would wrap around for words shorter than
    // the suffix.
    const bool limited = words.size() >= tooLarge.size() &&
                         words.compare(words.size() - tooLarge.size(), tooLarge.size(), tooLarge) == 0;
    std::fprintf(stderr, "tgatool: %s: %s%s\n", file.c_str(), words.c_str(),
                 limited ? " (file size limit exceeded)" : "");
}

void Warn(const Context& context, const std::string& file, const std::string& words)
{
    if (!context.quiet)
        Report(file, "warning: " + words);
}

bool ReadCountOption(const Context& context, const Arguments& args, const char* name, uint64_t most,
                     uint64_t& count, int& usage)
{
    const std::string* value = args.Value(name);
    if (value == nullptr)
        return true;
    if (ParseCount(*value, count) && count >= 1 && count <= most)
        return true;
    usage = UsageError(context, std::string("--") + name + " takes a count from 1 to " + std::to_string(most) +
                                    ", not " + *value);
    return false;
}

bool IsStandardStream(const std::string& name)
{
    return name == "-";
}

std::string LowerExtension(const std::string& path)
{
    // A name that is nothing but ".png" has no extension here and gives an empty string.
    std::string extension = std::filesystem::path(path).extension().string();
    // std::tolower is undefined for a negative char, hence the step through unsigned char.
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

} // namespace tgatool
