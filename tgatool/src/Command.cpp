// Command.cpp - the messages every command gives, and the names it reads operands by.
#include "Command.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

namespace tgatool {

// Formats the commands' messages for standard error and classifies operand names. Warn prints
// through Report, so both share one shape, but only Warn heeds quiet.
int UsageError(const Context& context, const std::string& message)
{
    const Command* command = context.command;
    // With no command set, the prefix stays empty and the hint names the general help.
    const std::string prefix = command != nullptr ? std::string(command->name) + ": " : std::string();
    const std::string hint = command != nullptr ? std::string("Try 'tgatool ") + command->name + " --help'"
                                                : std::string("Try 'tgatool --help'");
    std::fprintf(stderr, "tgatool: %s%s\n%s for more information.\n", prefix.c_str(), message.c_str(), hint.c_str());
    return kExitUsage;
}

void Report(const std::string& file, const std::string& words)
{
    std::fprintf(stderr, "tgatool: %s: %s\n", file.c_str(), words.c_str());
}

void Warn(const Context& context, const std::string& file, const std::string& words)
{
    if (!context.quiet)
        Report(file, "warning: " + words);
}

bool IsStandardStream(const std::string& name)
{
    return name == "-";
}

std::string LowerExtension(const std::string& path)
{
    // A name that is only a leading dot and letters, such as ".tga", has no extension and gives an
    // empty string.
    std::string extension = std::filesystem::path(path).extension().string();
    // tolower is undefined for negative values other than EOF, so each char is made unsigned
    // first.
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

} // namespace tgatool
