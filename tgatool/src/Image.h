// Image.h - the tool's own picture: 8-bit samples, top row first, red before blue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgatool {

enum class PixelKind {
    Grey,      // one byte
    GreyAlpha, // grey, alpha
    Indexed,   // one palette index
    Rgb,       // red, green, blue
    Rgba,      // red, green, blue, alpha
};

struct Colour {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 255;
    bool operator==(const Colour&) const = default;
};

// Pixel storage larger than this is refused rather than attempted: a 20-byte header can
// claim 65535 x 65535 pixels.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    PixelKind kind = PixelKind::Rgb;
    std::vector<uint8_t> pixels; // height rows of RowBytes(), top row first
    std::vector<Colour> palette; // Indexed only; indices beyond it are black

    size_t Channels() const;
    size_t RowBytes() const { return static_cast<size_t>(width) * Channels(); }
    uint8_t* Row(int32_t y) { return pixels.data() + static_cast<size_t>(y) * RowBytes(); }
    const uint8_t* Row(int32_t y) const { return pixels.data() + static_cast<size_t>(y) * RowBytes(); }

    // Sizes the storage (zeroed). False, with a message, when it would pass kMaxImageBytes.
    bool Allocate(int32_t w, int32_t h, PixelKind k, std::string& error);

    // Any pixel as a colour, through the palette for indexed images.
    Colour At(int32_t x, int32_t y) const;
    bool HasTransparency() const;
};

// 5-bit channel widened to 8 bits by repeating its top bits below it (31 gives 255).
constexpr uint8_t WidenFiveBits(unsigned v)
{
    return static_cast<uint8_t>(((v & 31u) << 3) | ((v & 31u) >> 2));
}

const char* KindName(PixelKind kind);

} // namespace tgatool
