// BenchImages.h - the benchmark's test images, made from a fixed seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TgaFilter.h"

namespace bench {

enum class Content { Noise, Photo, Flat };

const char* ContentName(Content content);

// A top-down image in the file's own pixel layout: blue first for 24 and 32 bits, 5-5-5
// words for 16 bits, palette indices for 8 bits (with the palette beside it).
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    std::vector<uint8_t> pixels; // rows of width x bytes per pixel, no gap
    PaletteEntry palette[256]{};

    uint64_t BytesPerPixel() const { return static_cast<uint64_t>(bitsPerPixel) / 8; }
    uint64_t RowBytes() const { return static_cast<uint64_t>(width) * BytesPerPixel(); }
    uint64_t ByteCount() const { return RowBytes() * static_cast<uint64_t>(height); }
    const uint8_t* Row(int64_t y) const { return pixels.data() + static_cast<uint64_t>(y) * RowBytes(); }
};

// noise: every bit random (the worst case for RLE); photo: smooth gradients with a fine grain;
// flat: a synthetic screen of windows, title bars and lines of glyphs on a desktop.
Image MakeImage(Content content, int32_t bitsPerPixel, int32_t width, int32_t height);

// What stb_image hands back for a file holding `image`: RGB(A) bytes, palettes expanded,
// 5-5-5 widened by its own rule. Used to check its output before it is timed.
std::vector<uint8_t> StbDecodedForm(const Image& image, int32_t& components);

// The bytes stb_image_write is given: the same picture, red first, with the same number of
// bytes per pixel (1 and 2 bytes per pixel go in as grey and grey-alpha).
std::vector<uint8_t> StbWriteInput(const Image& image, int32_t& components);

} // namespace bench
