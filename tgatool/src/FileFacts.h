// FileFacts.h - what a TGA file says about itself, as the host library renders its facts:
// 'key: value' lines or one JSON object.
#pragma once

#include <string>

#include "TgaHost.h"

namespace tgatool {

// The record of one file ('-': standard input): 'key: value' lines, or one JSON object on one
// line; with `check`, the whole file checked too, and `damaged` says whether it is. False with
// the reason when the file cannot be read.
bool DescribeFile(const TgaHost* host, const std::string& file, bool json, bool check, std::string& record,
                  bool& damaged, std::string& error);

} // namespace tgatool
