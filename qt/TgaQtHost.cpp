// TgaQtHost.cpp - the installed or built filter, opened beside the host library.
#include "TgaQtHost.h"

namespace {

struct Opened {
    TgaHost* host = nullptr;
    TgaHostError failure{};
    Opened() { host = TgaHostOpen(nullptr, &failure); }
};

} // namespace

const TgaHost* TgaQtHost(TgaHostError* failure)
{
    static const Opened opened;
    if (opened.host == nullptr && failure != nullptr)
        *failure = opened.failure;
    return opened.host;
}
