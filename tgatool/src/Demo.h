// Demo.h - the built-in picture saved, loaded and checked in every form the filter writes.
#pragma once

#include <string>

#include "TgaHost.h"

namespace tgatool {

// Runs the demo into `folder`; prints the table; 0 when every form loaded back as expected.
int RunDemo(const TgaHost* host, const std::string& folder);

} // namespace tgatool
