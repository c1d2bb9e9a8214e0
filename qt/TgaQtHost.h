// TgaQtHost.h - the host library as the Qt plugin holds it: opened once for the process.
#pragma once

#include "TgaHost.h"

// The host library's handle, or null with the reason in `failure` (which may be null). Opened
// on first use and kept until the process ends, as a plugin cannot know when it is last used.
const TgaHost* TgaQtHost(TgaHostError* failure);
