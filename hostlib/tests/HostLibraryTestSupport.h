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
    TgaLoadOptions options = TgaLoadOptionsDefault();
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
inline TgaBuilder PictureFile(uint8_t descriptor, bool rle, uint16_t width = 5, uint16_t height = 7,
                              uint8_t depth = 24)
{
    TgaBuilder f = TrueColour(width, height, depth, rle);
    f.descriptor = descriptor;
    const bool rightToLeft = descriptor & 0x10;
    const bool topFirst = descriptor & 0x20;
    for (int32_t row = 0; row < height; ++row) {
        const int32_t y = topFirst ? row : height - 1 - row;
        Bytes stored;
        for (int32_t column = 0; column < width; ++column) {
            const int32_t x = rightToLeft ? width - 1 - column : column;
            if (depth == 15) {
                const unsigned v = unsigned(x) << 10 | unsigned(y) << 5 | unsigned(x * 3 + y);
                stored.insert(stored.end(), {uint8_t(v), uint8_t(v >> 8)});
            } else {
                stored.insert(stored.end(), {uint8_t(x * 3 + y), uint8_t(y), uint8_t(x)}); // blue, green, red
            }
        }
        if (rle) {
            // One raw packet per row, then a run of its last pixel over the next row start:
            // packets run on across rows, as peers write them.
            f.pixels.push_back(static_cast<uint8_t>(width - 1));
            f.pixels.insert(f.pixels.end(), stored.begin(), stored.end());
        } else {
            f.pixels.insert(f.pixels.end(), stored.begin(), stored.end());
        }
    }
    return f;
}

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

inline PictureRecord Record(const Bytes& file, TgaLoadOptions options, int32_t threads)
{
    options.threads = threads;
    Loaded loaded;
    LoadInto(loaded, file, options);
    PictureRecord r;
    const TgaPicture& p = loaded.picture;
    r.result = loaded.result;
    r.status = loaded.error.hasStatus ? loaded.error.status : 0;
    r.message = loaded.error.message;
    r.width = p.width, r.height = p.height, r.form = p.form, r.channels = p.channels;
    r.imageHeight = p.imageHeight, r.firstRow = p.firstRow, r.paletteSize = p.paletteSize;
    r.palette.assign(&p.palette[0][0], &p.palette[0][0] + sizeof p.palette);
    for (int32_t y = 0; y < p.height; ++y)
        r.rows.push_back(RowBytes(p, y));
    return r;
}

} // namespace host_library_test
