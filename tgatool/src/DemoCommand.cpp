// DemoCommand.cpp - `tgatool demo [DIR]`: the command's entry; Demo.cpp draws and runs the demo.
#include "Command.h"
#include "Demo.h"

namespace tgatool {

int RunDemoCommand(Context& context, const Arguments& args)
{
    if (args.operands.size() > 1)
        return UsageError(context, "takes at most one folder");
    return RunDemo(context.host, args.operands.empty() ? std::string("demo-out") : args.operands.front());
}

} // namespace tgatool
