// MakeSeeds.cpp - writes the fuzz targets' seed corpus: small files from the fixture builder
// and files saved by fltSave itself, each named by what it is.
//   tga_fuzz_seeds DIR    writes DIR/info, DIR/load and DIR/save (the repo keeps fuzz/corpus)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.h"

using namespace tga_test;

namespace {

// Set once by main before the first Put; Put joins the target's folder and the seed's name onto
// it.
std::filesystem::path g_root;

// Creates the target's folder on demand, and a seed of the same name is replaced whole, so the
// tool can be run again over an existing corpus.
void Put(const std::string& target, const std::string& name, const Bytes& bytes)
{
    const auto folder = g_root / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Low byte first, keeping the low 16 bits, so a negative row number goes out in two's complement
// and a larger value wraps.
void Append16(Bytes& bytes, int32_t value)
{
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// The load target's trailing bytes: a host that follows the file's depth, the file's width,
// the given read-buffer size and band, and a callback that always goes on.
Bytes LoadParams(int32_t readBufferSize, int32_t firstRow, int32_t rowCount)
{
    // Low nibble 7 is past the explicit choices, so the load target derives the depth from the
    // file. These two bytes, three 16-bit values and the stop byte must add up to its kParamBytes,
    // 9.
    Bytes p = {7, 0};
    Append16(p, readBufferSize + 64);
    Append16(p, firstRow);
    Append16(p, rowCount);
    p.push_back(0);
    return p;
}

// A file for both the info and the load targets.
void PutFile(const std::string& name, const Bytes& file, int32_t readBufferSize = 4096, int32_t firstRow = 0,
             int32_t rowCount = -1)
{
    Put("info", name, file);
    // Too short for a header means a height of 0; otherwise a negative rowCount asks for this full
    // height.
    const int32_t height = file.size() >= 18 ? file[14] | (file[15] << 8) : 0;
    Bytes withParams = file;
    const Bytes params = LoadParams(readBufferSize, firstRow, rowCount < 0 ? height : rowCount);
    withParams.insert(withParams.end(), params.begin(), params.end());
    Put("load", name, withParams);
}

// Call it after the size and depth are set. Depth rounds up to whole bytes: 5x3 at 15 bits takes 5
// * 3 * 2 = 30 bytes.
Bytes RawRows(const TgaBuilder& b)
{
    return PatternBytes(static_cast<size_t>(b.width) * b.height * ((b.pixelDepth + 7u) / 8u), b.width * 31u + b.pixelDepth);
}

// A file saved by the filter: rows with runs and noise, so both kinds of packet appear.
Bytes Saved(int32_t bitsPerPixel, bool rle, int32_t width, int32_t height)
{
    SaveHost host(width, height, bitsPerPixel);
    // No rounding up here, so bitsPerPixel must be a multiple of 8.
    const auto pixelSize = static_cast<size_t>(bitsPerPixel / 8);
    for (size_t r = 0; r < host.rows.size(); ++r)
        host.rows[r] = MixedPixels(static_cast<size_t>(width), pixelSize, static_cast<uint32_t>(bitsPerPixel * 16) + static_cast<uint32_t>(r));
    // Every call reuses this one path, so the file is read back before the next save overwrites
    // it.
    const std::string path = TempPath("seed.tga");
    FilterSaveRequest request = host.Request(path, bitsPerPixel, rle);
    if (fltSave(&request) != STATUS_SUCCESS) {
        std::fprintf(stderr, "fltSave failed for %d bits\n", bitsPerPixel);
        std::exit(1);
    }
    return ReadWholeFile(path);
}

// The save target's leading bytes, then a little content with a run in it.
Bytes SaveInput(int32_t depthIndex, bool rle, int32_t viewIndex, int32_t width, int32_t height)
{
    // Depth index in bits 0-1, run-length in bit 2, view from bit 3: index 2 with run-length and
    // view 0 gives 6.
    Bytes p = {static_cast<uint8_t>(depthIndex | (rle ? 4 : 0) | (viewIndex << 3))};
    // A width above 255 also carries bit 14, so 300 (0x012C) is written as 0x412C. The height
    // below has one byte, so it must stay under 256.
    Append16(p, width > 255 ? width | 0x4000 : width);
    p.push_back(static_cast<uint8_t>(height));
    Append16(p, 512 + 64);
    const Bytes noise = PatternBytes(40, static_cast<uint32_t>(depthIndex * 8 + viewIndex));
    p.insert(p.end(), noise.begin(), noise.end());
    p.insert(p.end(), 24, 0x11);
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tga_fuzz_seeds DIR\n");
        return 2;
    }
    g_root = argv[1];

    // Depth 15 splits the two targets: the info model expects STATUS_FAILURE, while the load model
    // takes it as two bytes a pixel.
    for (int depth : {8, 15, 16, 24, 32}) {
        TgaBuilder b = TrueColour(5, 3, static_cast<uint8_t>(depth));
        b.pixels = RawRows(b);
        PutFile("truecolour-" + std::to_string(depth) + "-raw-bottom-5x3", b.Build());
    }
    {
        TgaBuilder b = TrueColour(4, 6, 24);
        b.descriptor = 0x20;
        b.pixels = RawRows(b);
        // A 7-byte read buffer is smaller than the 12-byte row, so a row can't fit in one fill.
        PutFile("truecolour-24-raw-top-4x6-band-2-3-buffer-7", b.Build(), 7, 2, 3);
        b.descriptor = 0;
        // Bottom-up, the band counts from the other end: rows 1-2 of 6 are file rows 3 and 4.
        PutFile("truecolour-24-raw-bottom-4x6-band-1-2", b.Build(), 4096, 1, 2);
    }
    for (int depth : {8, 16}) {
        TgaBuilder b = Greyscale(6, 2, static_cast<uint8_t>(depth));
        b.pixels = RawRows(b);
        PutFile("grey-" + std::to_string(depth) + "-raw-6x2", b.Build());
    }
    // These reach each way of decoding an entry: 8 is a grey level, 15 and 16 give five bits a
    // channel, 24 and 32 are copied by byte.
    for (int entry : {8, 15, 16, 24, 32}) {
        TgaBuilder b = ColourMapped(4, 4, 16, static_cast<uint8_t>(entry));
        b.pixels = RawRows(b);
        PutFile("mapped-8-entries-" + std::to_string(entry) + "-raw-4x4", b.Build());
    }
    {
        TgaBuilder b = ColourMapped(3, 2, 20);
        // Entries 10 to 19 are filled and the first ten stay zero, though the colour count is
        // still 20.
        b.firstEntryIndex = 10;
        b.idLength = 5;
        b.id = {'s', 'e', 'e', 'd', '!'};
        b.pixels = RawRows(b);
        PutFile("mapped-8-first-entry-10-id-5-raw-3x2", b.Build());
    }
    {
        TgaBuilder b = TrueColour(3, 2, 24);
        b.colourMapType = 1;
        b.colourMapLength = 4;
        b.entrySize = 24;
        // Four 3-byte entries. At 24 bits no palette is set, but the loader must still step over
        // these 12 bytes to reach the pixels.
        b.colourMap = PatternBytes(12, 9);
        b.pixels = RawRows(b);
        PutFile("truecolour-24-skipped-map-raw-3x2", b.Build());
        Bytes cut = b.Build();
        // Rows are 9 bytes, so the cut falls in the second: one row is delivered, then the read
        // fails.
        cut.resize(cut.size() - 5);
        PutFile("truecolour-24-raw-3x2-truncated", cut);
    }

    // Packets that run on from one row into the next.
    {
        TgaBuilder b = TrueColour(3, 2, 24, true);
        // 0x84 repeats one pixel five times, three in row 0 and two in row 1; the raw packet 0x00
        // supplies the last.
        b.pixels = {0x84, 1, 2, 3, 0x00, 9, 8, 7};
        PutFile("truecolour-24-rle-3x2-run-across-rows", b.Build());
    }
    {
        TgaBuilder b = Greyscale(5, 2, 8, true);
        // A run of 2, then 5 raw pixels split 3 and 2 over the rows, then a run of 3: ten in all.
        b.pixels = {0x81, 0x10, 0x04, 1, 2, 3, 4, 5, 0x82, 0x77};
        PutFile("grey-8-rle-5x2-raw-across-rows", b.Build());
    }
    {
        TgaBuilder b = ColourMapped(4, 3, 8, 24, true);
        // 0xFF is a run of 128, but the image needs 12, so the load ends with 116 unused.
        b.pixels = {0xFF, 0x03};
        PutFile("mapped-8-rle-4x3-one-long-run", b.Build());
    }
    {
        TgaBuilder b = TrueColour(2, 2, 32, true);
        b.descriptor = 0x28;
        b.pixels = {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0x81, 9, 9, 9, 9};
        // 100064 wraps to 34528 in 16 bits, so the target asks for 34464, which the model clamps
        // to 8192 for run-length files.
        PutFile("truecolour-32-rle-top-2x2", b.Build(), 100000);
    }

    for (int32_t depth : {8, 16, 24, 32})
        for (bool rle : {false, true})
            PutFile("saved-" + std::to_string(depth) + (rle ? "-rle" : "-raw") + "-9x4", Saved(depth, rle, 9, 4));

    PutFile("short-10-bytes", Bytes(10, 0));

    for (int32_t depthIndex = 0; depthIndex < 4; ++depthIndex)
        for (bool rle : {false, true})
            Put("save", "depth-" + std::to_string(8 * (depthIndex + 1)) + (rle ? "-rle" : "-raw") + "-7x5",
                SaveInput(depthIndex, rle, depthIndex & 3, 7, 5));
    Put("save", "depth-8-rle-1x1", SaveInput(0, true, 1, 1, 1));
    // A packet holds at most 128 pixels, so a 300-pixel row needs several.
    Put("save", "depth-24-rle-300x2", SaveInput(2, true, 0, 300, 2));
    Put("save", "depth-32-raw-0x3", SaveInput(3, false, 1, 0, 3));
    return 0;
}
