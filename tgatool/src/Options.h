// Options.h - the one command-line parser of every tgatool command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tgatool {

// One option a command takes. An option has a long name, a one-letter name or both; it is a
// flag when `value` is null, else takes one value (--name VALUE, --name=VALUE, -x VALUE, -xVALUE).
struct OptionRule {
    const char* longName;  // without the dashes; every option has one
    char shortName;        // 0 for none
    const char* value;     // what the value is called in the help ("N", "DIR"); null for a flag
    const char* help;
};

struct GivenOption {
    const OptionRule* rule = nullptr;
    std::string value;
};

struct Arguments {
    std::vector<GivenOption> options; // in the order given
    std::vector<std::string> operands;
    bool endedOptions = false;        // a "--" was met

    // Whether the option of this long name was given.
    bool Has(const char* longName) const;
    // The last value given for it, or null.
    const std::string* Value(const char* longName) const;
};

// Parses `args` against the options of `tables`, with options and operands in any order.
// "--" ends the options (what follows is taken as operands, even when it starts with '-');
// "-" alone is an operand (standard input or output). With stopAtOperand the parse ends at
// the first operand, which is left in `rest` with everything after it. False with the
// reason in `error` for an unknown option, a missing value or a value given to a flag.
bool ParseArguments(const std::vector<std::string>& args, const std::vector<const std::vector<OptionRule>*>& tables,
                    bool stopAtOperand, Arguments& parsed, std::vector<std::string>& rest, std::string& error);

// A count given as an option's value: decimal digits only, at most 19 of them, so that it fits
// in 64 bits.
bool ParseCount(const std::string& text, uint64_t& value);

// The help's lines for the options of `table`, aligned.
std::string DescribeOptions(const std::vector<OptionRule>& table);

} // namespace tgatool
