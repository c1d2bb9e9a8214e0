// Options.cpp - one parser for every command, so that "--", "-" and unknown options mean the
// same everywhere.
#include "Options.h"

#include <algorithm>
#include <cstring>

namespace tgatool {

namespace {

// Tables are searched in the order given and the first match wins. Names must match in full;
// abbreviations are unknown options. The result points into the caller's table, which must outlive
// the parsed arguments.
const OptionRule* FindLong(const std::vector<const std::vector<OptionRule>*>& tables, const std::string& name)
{
    for (const auto* table : tables)
        for (const OptionRule& rule : *table)
            if (name == rule.longName)
                return &rule;
    return nullptr;
}

const OptionRule* FindShort(const std::vector<const std::vector<OptionRule>*>& tables, char name)
{
    for (const auto* table : tables)
        for (const OptionRule& rule : *table)
            if (rule.shortName != 0 && rule.shortName == name)
                return &rule;
    return nullptr;
}

// Messages name the long form even when the letter was typed: a lone -j gives "--jobs needs a
// value (N)".
std::string Spelling(const OptionRule& rule)
{
    return std::string("--") + rule.longName;
}

} // namespace

bool Arguments::Has(const char* longName) const
{
    return std::any_of(options.begin(), options.end(),
                       [&](const GivenOption& o) { return std::strcmp(o.rule->longName, longName) == 0; });
}

// The last one given wins, and null means it was not given. The pointer goes into `options`, so it
// holds only until that list changes. Earlier values stay in the list for options that may be
// repeated.
const std::string* Arguments::Value(const char* longName) const
{
    const std::string* last = nullptr;
    for (const GivenOption& o : options)
        if (std::strcmp(o.rule->longName, longName) == 0)
            last = &o.value;
    return last;
}

// Adds to `parsed` without clearing it, while `rest` starts empty. With stopAtOperand, everything
// from the first operand on goes to `rest` unparsed; without it, options and operands may be mixed
// and operands are collected in order.
bool ParseArguments(const std::vector<std::string>& args, const std::vector<const std::vector<OptionRule>*>& tables,
                    bool stopAtOperand, Arguments& parsed, std::vector<std::string>& rest, std::string& error)
{
    rest.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            parsed.endedOptions = true;
            for (++i; i < args.size(); ++i)
                (stopAtOperand ? rest : parsed.operands).push_back(args[i]);
            return true;
        }
        // A lone "-" is an operand, since it names a standard stream; so is an empty argument.
        if (a.size() < 2 || a[0] != '-') {
            if (stopAtOperand) {
                rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
                return true;
            }
            parsed.operands.push_back(a);
            continue;
        }
        if (a[1] == '-') {
            // For "--jobs=4" the sign is at 6, so the name is the 4 characters from 2, "jobs", and
            // the value is "4". Only the first sign splits; later ones belong to the value.
            const size_t equals = a.find('=');
            const std::string name = a.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const OptionRule* rule = FindLong(tables, name);
            if (rule == nullptr) {
                error = "unknown option --" + name;
                return false;
            }
            GivenOption given{rule, {}};
            if (rule->value == nullptr) {
                if (equals != std::string::npos) {
                    error = "--" + name + " takes no value";
                    return false;
                }
            } else if (equals != std::string::npos) {
                given.value = a.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, even with a leading dash, and
                // is skipped by the outer loop.
                given.value = args[++i];
            } else {
                error = "--" + name + " needs a value (" + rule->value + ")";
                return false;
            }
            parsed.options.push_back(given);
            continue;
        }
        // A cluster of one-letter options: -qv, -j4, -j 4.
        for (size_t k = 1; k < a.size(); ++k) {
            const OptionRule* rule = FindShort(tables, a[k]);
            if (rule == nullptr) {
                error = std::string("unknown option -") + a[k];
                return false;
            }
            GivenOption given{rule, {}};
            if (rule->value != nullptr) {
                if (k + 1 < a.size()) {
                    // An option with a value takes the rest of the cluster: -qj4 is -q, then -j
                    // with "4".
                    given.value = a.substr(k + 1);
                } else if (i + 1 < args.size()) {
                    given.value = args[++i];
                } else {
                    error = Spelling(*rule) + " needs a value (" + rule->value + ")";
                    return false;
                }
                parsed.options.push_back(given);
                // What was left of the cluster was the value, so no more letters are looked up.
                break;
            }
            parsed.options.push_back(given);
        }
    }
    return true;
}

bool ParseCount(const std::string& text, uint64_t& value)
{
    // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits, so stoull
    // cannot throw. The digit test refuses signs and spaces, which stoull would accept. `value` is
    // untouched on failure.
    constexpr size_t kMostDigits = 19;
    if (text.empty() || text.size() > kMostDigits ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoull(text);
    return true;
}

std::string DescribeOptions(const std::vector<OptionRule>& table)
{
    // Names are built first, because the widest one sets the column where every help text starts.
    std::vector<std::string> names;
    size_t width = 0;
    for (const OptionRule& rule : table) {
        std::string name;
        // Four spaces stand in for "-q, ", so long names line up with or without a letter.
        name = rule.shortName != 0 ? std::string("-") + rule.shortName + ", " : std::string("    ");
        name += std::string("--") + rule.longName;
        if (rule.value != nullptr)
            name += std::string(" ") + rule.value;
        width = std::max(width, name.size());
        names.push_back(name);
    }
    std::string out;
    // Two spaces before the name and at least two after it: with a widest name of 10, help starts
    // after 14 characters, and so do its further lines.
    const std::string indent(width + 4, ' ');
    for (size_t i = 0; i < table.size(); ++i) {
        std::string help = table[i].help;
        // The search resumes after the inserted indent, at the text of the new line.
        for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1 + indent.size()))
            help.insert(at + 1, indent);
        out += "  " + names[i] + std::string(width + 2 - names[i].size(), ' ') + help + "\n";
    }
    return out;
}

} // namespace tgatool
