// LinkedHost.cpp - the Qt plugin's host library over the filter linked into the same program,
// for the fuzz target, which compiles the filter and the host library in, instrumented.
#include "TgaQtHost.h"

const TgaHost* TgaQtHost(TgaHostError* failure)
{
    static TgaHostError opening{};
    static const TgaHost* host = TgaHostOpenEntryPoints(fltInfo, fltLoad, fltSave, &opening);
    if (host == nullptr && failure != nullptr)
        *failure = opening;
    return host;
}
