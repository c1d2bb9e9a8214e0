// The 5 x 7 picture file and the record of a load that the host library's C API tests share. Out
// of line: inlined into a test with constant sizes, GCC 12 at -O3 takes the rows' inserts for
// writes past a six-byte block (-Wstringop-overflow).
#include "HostLibraryTestSupport.h"

namespace host_library_test {

TgaBuilder PictureFile(uint8_t descriptor, bool rle, uint16_t width, uint16_t height, uint8_t depth)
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

PictureRecord Record(const Bytes& file, TgaLoadOptions options, int32_t threads)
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
