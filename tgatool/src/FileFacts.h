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
    Short, // one line, as identify gives: "a.tga: 640 x 480 RGB, 24-bit, RLE, bottom-left, 921618 bytes"
};

// The record of one file ('-': standard input), ending in a newline. False with the reason
// when the file cannot be read.
bool DescribeFile(const TgaHost* host, const std::string& file, FactsShape shape, std::string& record,
                  std::string& error);

} // namespace tgatool
