// FileFacts.h - what a TGA file says about itself, as the host library renders its facts:
// 'key: value' lines or one JSON object.
#pragma once

#include <string>

#include "TgaHost.h"

namespace tgatool {

// How a file's facts are shown.
enum class FactsShape {
    Text,  // 'key: value' lines
    Json,  // one JSON object on one line
    Short, // one line, as identify gives: "a.tga: 640 x 480 RGB, 24-bit, RLE, top-left, 921618 bytes"
};

// The record of one file ('-': standard input), ending in a newline; with `check`, the whole
// file checked too, and `damaged` says whether it is. False with the reason when the file
// cannot be read.
bool DescribeFile(const TgaHost* host, const std::string& file, FactsShape shape, bool check, std::string& record,
                  bool& damaged, std::string& error);

} // namespace tgatool
