// Orientation.cpp - the EXIF orientation of a picture and the turn it asks for: the way the
// camera was held, which viewers apply before they show the picture.
//
// Of all EXIF holds, one tag of the first directory is wanted; it is read here, every offset
// checked against the bytes there are, rather than through a library that would parse every
// directory and maker note of an untrusted file.
#include <cstring>

#include "ReaderSupport.h"

namespace tgatool {

namespace {

constexpr uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint64_t kTiffHeaderSize = 8;
constexpr uint64_t kEntrySize = 12;
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShort = 3;

} // namespace

int ExifOrientation(const uint8_t* bytes, uint64_t size)
{
    // JPEG's APP1 and some WebP files put "Exif\0\0" before the TIFF structure; PNG's eXIf
    // chunk and most WebP files hold the structure alone.
    if (size >= sizeof kExifHeader && std::memcmp(bytes, kExifHeader, sizeof kExifHeader) == 0) {
        bytes += sizeof kExifHeader;
        size -= sizeof kExifHeader;
    }
    if (size < kTiffHeaderSize)
        return 0;
    const TiffOrder order{bytes[0] == 'M' && bytes[1] == 'M'};
    if (!order.big && !(bytes[0] == 'I' && bytes[1] == 'I'))
        return 0;
    // Each read below is of bytes checked to lie within `size`.
    auto u16 = [&](uint64_t at) { return order.U16(bytes + at); };
    auto u32 = [&](uint64_t at) { return order.U32(bytes + at); };
    if (u16(2) != 42)
        return 0;
    const uint64_t directory = u32(4);
    if (directory > size || size - directory < 2)
        return 0;
    const uint64_t entries = u16(directory);
    for (uint64_t i = 0, at = directory + 2; i < entries && size - at >= kEntrySize; ++i, at += kEntrySize) {
        if (u16(at) != kOrientationTag)
            continue;
        // One SHORT, held in the first two bytes of the entry's value.
        if (u16(at + 2) != kShort || u32(at + 4) != 1)
            return 0;
        const int orientation = u16(at + 8);
        return orientation >= 1 && orientation <= 8 ? orientation : 0;
    }
    return 0;
}

namespace {

// Where the pixel shown at (x, y) is stored, in a stored picture of `width` x `height`.
void StoredAt(int orientation, int64_t x, int64_t y, int64_t width, int64_t height, int64_t& sx, int64_t& sy)
{
    switch (orientation) {
    case 2: sx = width - 1 - x; sy = y; break;              // mirrored left to right
    case 3: sx = width - 1 - x; sy = height - 1 - y; break; // turned half round
    case 4: sx = x; sy = height - 1 - y; break;             // mirrored top to bottom
    case 5: sx = y; sy = x; break;                          // mirrored along the diagonal
    case 6: sx = y; sy = height - 1 - x; break;             // to be turned a quarter clockwise
    case 7: sx = width - 1 - y; sy = height - 1 - x; break; // mirrored along the other diagonal
    case 8: sx = width - 1 - y; sy = x; break;              // to be turned a quarter anticlockwise
    default: sx = x; sy = y; break;
    }
}

// `count` pixels of `Channels` bytes into `out`, taken `step` bytes apart from `from`. The last
// step is never taken, so that `from` stays inside the picture.
template <int64_t Channels>
void CopyAlong(const uint8_t* from, int64_t step, uint8_t* out, int64_t count)
{
    for (int64_t x = 0; x < count; ++x, out += Channels) {
        std::memcpy(out, from, Channels);
        if (x + 1 < count)
            from += step;
    }
}

} // namespace

bool Orient(Picture& picture, int orientation, const ReadLimits& limits, ReadFailure& failure)
{
    if (orientation < 2 || orientation > 8)
        return true;
    const TgaPicture& stored = picture.picture;
    const bool sideways = orientation >= 5;
    const int64_t width = stored.width;
    const int64_t height = stored.height;
    Picture shown;
    if (!AllocateWithin(shown, static_cast<uint64_t>(sideways ? height : width),
                        static_cast<uint64_t>(sideways ? width : height), stored.form, limits, failure))
        return false;
    TgaPicture& out = shown.picture;
    out.paletteSize = stored.paletteSize;
    std::memcpy(out.palette, stored.palette, sizeof out.palette);
    const int64_t channels = stored.channels;
    for (int64_t y = 0; y < out.height; ++y) {
        // Along a shown row the stored pixel moves by a fixed step: a pixel, or a row, either way.
        int64_t sx = 0, sy = 0, nextX = 0, nextY = 0;
        StoredAt(orientation, 0, y, width, height, sx, sy);
        StoredAt(orientation, 1, y, width, height, nextX, nextY);
        const int64_t step = (nextX - sx) * channels + (nextY - sy) * stored.stride;
        const uint8_t* from = RowOf(stored, sy) + sx * channels;
        uint8_t* row = RowOf(out, y);
        switch (channels) {
        case 1: CopyAlong<1>(from, step, row, out.width); break;
        case 2: CopyAlong<2>(from, step, row, out.width); break;
        case 3: CopyAlong<3>(from, step, row, out.width); break;
        default: CopyAlong<4>(from, step, row, out.width); break;
        }
    }
    std::swap(picture.picture, shown.picture);
    return true;
}

} // namespace tgatool
