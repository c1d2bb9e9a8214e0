// Image.cpp - storage and pixel access of the tool's picture.
#include "Image.h"

#include <new>

namespace tgatool {

// Each sample is one byte, so this count is also the bytes a pixel takes; RowBytes(), Row() and
// At() build their offsets on it. The return after the switch serves only a value outside the
// enumeration.
size_t Image::Channels() const
{
    switch (kind) {
    case PixelKind::Grey: return 1;
    case PixelKind::GreyAlpha: return 2;
    case PixelKind::Indexed: return 1;
    case PixelKind::Rgb: return 3;
    case PixelKind::Rgba: return 4;
    }
    return 4;
}

bool Image::Allocate(int32_t w, int32_t h, PixelKind k, std::string& error)
{
    // Set before the size is worked out, because Channels() reads it.
    kind = k;
    if (w < 0 || h < 0) {
        error = "negative image size";
        return false;
    }
    // In 64 bits the product cannot wrap: both sides are below 2^31 and there are at most 4
    // channels. 65535 x 65535 RGBA gives 17179344900 bytes, reported as 16383 MiB and refused.
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * Channels();
    if (bytes > kMaxImageBytes) {
        error = std::to_string(w) + " x " + std::to_string(h) + " pixels need " + std::to_string(bytes >> 20) +
                " MiB, more than the " + std::to_string(kMaxImageBytes >> 20) + " MiB this tool holds";
        return false;
    }
    try {
        // assign() also clears what an earlier picture left in the storage.
        pixels.assign(static_cast<size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        error = "out of memory for " + std::to_string(bytes >> 20) + " MiB of pixels";
        return false;
    }
    width = w;
    height = h;
    return true;
}

Colour Image::At(int32_t x, int32_t y) const
{
    // Neither coordinate is checked; the caller keeps them within width and height.
    const uint8_t* p = Row(y) + static_cast<size_t>(x) * Channels();
    switch (kind) {
    case PixelKind::Grey: return {p[0], p[0], p[0], 255};
    case PixelKind::GreyAlpha: return {p[0], p[0], p[0], p[1]};
    case PixelKind::Indexed: return p[0] < palette.size() ? palette[p[0]] : Colour{0, 0, 0, 255};
    case PixelKind::Rgb: return {p[0], p[1], p[2], 255};
    case PixelKind::Rgba: return {p[0], p[1], p[2], p[3]};
    }
    return {};
}

bool Image::HasTransparency() const
{
    switch (kind) {
    case PixelKind::Grey:
    case PixelKind::Rgb: return false;
    case PixelKind::Indexed: {
        // Only indices that occur in the pixels count, so a translucent palette entry nobody uses
        // leaves the picture opaque.
        bool used[256] = {};
        for (uint8_t index : pixels)
            used[index] = true;
        for (size_t i = 0; i < palette.size() && i < 256; ++i)
            if (used[i] && palette[i].alpha != 255)
                return true;
        return false;
    }
    case PixelKind::GreyAlpha:
    case PixelKind::Rgba: {
        const size_t channels = Channels();
        // Alpha is the last sample of a pixel: bytes 3, 7, 11 for RGBA, 1, 3, 5 for grey with
        // alpha.
        for (size_t i = channels - 1; i < pixels.size(); i += channels)
            if (pixels[i] != 255)
                return true;
        return false;
    }
    }
    return false;
}

const char* KindName(PixelKind kind)
{
    switch (kind) {
    case PixelKind::Grey: return "grey";
    case PixelKind::GreyAlpha: return "grey+alpha";
    case PixelKind::Indexed: return "palette";
    case PixelKind::Rgb: return "RGB";
    case PixelKind::Rgba: return "RGBA";
    }
    return "?";
}

} // namespace tgatool
