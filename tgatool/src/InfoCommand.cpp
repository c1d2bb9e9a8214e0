// InfoCommand.cpp - `tgatool info`: the facts of each file, one record after another, or one
// line a file.
#include <cstdio>

#include "Command.h"
#include "FileFacts.h"

namespace tgatool {

int RunInfo(Context& context, const Arguments& args)
{
    if (args.operands.empty())
        return UsageError(context, "needs at least one FILE");
    if (args.Has("json") && args.Has("short"))
        return UsageError(context, "--json and --short are two shapes of the facts; give one of them");
    const FactsShape shape = args.Has("json") ? FactsShape::Json : args.Has("short") ? FactsShape::Short : FactsShape::Text;
    const bool check = args.Has("check");
    int result = kExitOk;
    bool first = true;
    for (const std::string& file : args.operands) {
        std::string record;
        std::string error;
        bool damaged = false;
        if (!DescribeFile(context.host, file, shape, check, record, damaged, error)) {
            Report(file, error);
            result = kExitFailed;
            continue;
        }
        if (damaged)
            result = kExitFailed;
        // Records of several lines are set apart by a blank line.
        if (shape == FactsShape::Text && !first)
            std::fputs("\n", stdout);
        first = false;
        std::fputs(record.c_str(), stdout);
    }
    return result;
}

} // namespace tgatool
