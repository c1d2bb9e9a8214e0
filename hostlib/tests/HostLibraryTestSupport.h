// What the host library's C API tests share: load options, a 5 x 7 picture file of every origin,
// and the record of everything a load gives.
#pragma once

#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "TgaHost.h"

namespace host_library_test {

using namespace tga_test;

inline TgaLoadOptions Options(int32_t form = TGA_LOAD_NATIVE, int32_t first = 0, int32_t count = -1)
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = form;
    options.firstRow = first;
    options.rowCount = count;
    return options;
}

inline uint8_t Widen5(unsigned v)
{
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}

// A 5 x 7 picture whose pixel (x, y) holds x, y and a third byte, stored as a file with the
// given descriptor bits 4 (right to left) and 5 (top to bottom), in 24-bit colour or in 15-bit
// colour (five bits each of red x, green y and blue).
TgaBuilder PictureFile(uint8_t descriptor, bool rle, uint16_t width = 5, uint16_t height = 7, uint8_t depth = 24);

// Everything a load gives, to compare one load with another.
struct PictureRecord {
    int32_t result = -1;
    int32_t status = 0;
    std::string message;
    int32_t width = 0, height = 0, form = 0, channels = 0, imageHeight = 0, firstRow = 0, paletteSize = 0;
    Bytes palette;
    std::vector<Bytes> rows;
    bool operator==(const PictureRecord&) const = default;
};

// The record of a load of `file` with `options` on `threads` threads.
PictureRecord Record(const Bytes& file, TgaLoadOptions options, int32_t threads);

} // namespace host_library_test
