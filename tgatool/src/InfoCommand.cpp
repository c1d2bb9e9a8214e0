// InfoCommand.cpp - `tgatool info`: the facts of each file, one record after another.
#include <cstdio>

#include "Command.h"
#include "FileFacts.h"

namespace tgatool {

int RunInfo(Context& context, const Arguments& args)
{
    if (args.operands.empty())
        return UsageError(context, "needs at least one FILE");
    const bool json = args.Has("json");
    const bool check = args.Has("check");
    int result = kExitOk;
    bool first = true;
    for (const std::string& file : args.operands) {
        std::string record;
        std::string error;
        bool damaged = false;
        if (!DescribeFile(context.host, file, json, check, record, damaged, error)) {
            Report(file, error);
            result = kExitFailed;
            continue;
        }
        if (damaged)
            result = kExitFailed;
        if (!json && !first)
            std::fputs("\n", stdout);
        first = false;
        std::fputs(record.c_str(), stdout);
    }
    return result;
}

} // namespace tgatool
