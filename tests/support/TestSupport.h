// TestSupport.h - crafted TGA files and a small in-memory host for the filter's tests.
#pragma once

#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImgKernel.h"
#include "KernelTestControl.h"
#include "TgaFilter.h"
#include "TgaFormat.h"

namespace tga_test {

using Bytes = std::vector<uint8_t>;

// Builds a TGA file from a few parameters; every field can be patched before Build().
struct TgaBuilder {
    uint8_t idLength = 0;
    uint8_t colourMapType = 0;
    uint8_t imageType = 2;
    uint16_t firstEntryIndex = 0;
    uint16_t colourMapLength = 0;
    uint8_t entrySize = 0;
    uint16_t xOrigin = 0;
    uint16_t yOrigin = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t pixelDepth = 24;
    uint8_t descriptor = 0;
    Bytes id;        // written after the header (its size need not match idLength)
    Bytes colourMap; // written after the ID
    Bytes pixels;    // raw rows or RLE packets, as they are to stand in the file

    Bytes Header() const;
    Bytes Build() const;
};

// A TGA 2.0 extension area, field by field. Build() gives its TGA_EXTENSION_SIZE bytes,
// whatever `size` claims; a text longer than its field fills it without a NUL.
struct ExtensionArea {
    uint16_t size = TGA_EXTENSION_SIZE; // the size field
    std::string author;
    std::array<std::string, TGA_EXTENSION_COMMENT_LINES> comments;
    std::array<uint16_t, 6> date{};     // month, day, year, hour, minute, second
    std::string job;
    std::array<uint16_t, 3> jobTime{};  // hours, minutes, seconds
    std::string software;
    uint16_t version = 0;               // times 100
    char letter = ' ';
    uint32_t keyColour = 0;
    std::array<uint16_t, 2> pixelAspect{}; // numerator, denominator
    std::array<uint16_t, 2> gamma{};
    uint32_t colourCorrectionOffset = 0;
    uint32_t postageStampOffset = 0;    // 0: where Tga2Ending puts its stamp, if it has one
    uint32_t scanLineOffset = 0;
    uint8_t attributeType = TGA_ATTRIBUTES_NONE;

    Bytes Build() const;
};

// A postage stamp as a file holds it: its width and height, then its pixels.
Bytes PostageStamp(uint8_t width, uint8_t height, const Bytes& pixels);

// What TGA 2.0 appends to the pixels: a postage stamp, an extension area and the footer that
// points at them. What is left unset points where the parts land; set, it may lie.
struct Tga2Ending {
    Bytes stamp{};                             // placed before the extension area
    std::optional<ExtensionArea> extension{};
    std::optional<uint32_t> extensionOffset{}; // the footer's: unset, where the area lands (0 without one)
    uint32_t developerOffset = 0;
    bool footer = true;

    Bytes AppendTo(Bytes file) const;
};

// Shorthands for common files.
TgaBuilder TrueColour(uint16_t width, uint16_t height, uint8_t depth, bool rle = false);
TgaBuilder Greyscale(uint16_t width, uint16_t height, uint8_t depth = 8, bool rle = false);
TgaBuilder ColourMapped(uint16_t width, uint16_t height, uint16_t colours, uint8_t entrySize = 24, bool rle = false);
// The file with raw pixels of pseudo-random bytes from `seed`, every row of them.
TgaBuilder WithPixels(TgaBuilder b, uint32_t seed);
// The file with an image ID of `length` pseudo-random bytes.
TgaBuilder WithId(TgaBuilder b, uint8_t length);

// The rows one after another, as a raw file stores them.
Bytes Concatenate(const std::vector<Bytes>& rows);

// Rows of pseudo-random bytes, reproducible from `seed`.
Bytes PatternBytes(size_t count, uint32_t seed);

// `pixelCount` pixels of `pixelSize` bytes that mix runs of every length (past 128 and 256
// too), noise, and neighbours that differ in a single byte; reproducible from `seed`.
Bytes MixedPixels(size_t pixelCount, size_t pixelSize, uint32_t seed);

// RLE packets for `pixels`: a stretch of two or more equal pixels becomes run packets of at
// most 128 (the last one may hold a single pixel), everything else raw packets of at most 128.
// With `rowPixels`, no packet crosses the end of a row of that many pixels; without, packets
// run on from one row into the next.
Bytes PackRle(const Bytes& pixels, size_t pixelSize, size_t rowPixels = 0);

// Where the pixel data of a file fltSave wrote begins: after the header and, for 8 bits, the
// colour map of 256 entries of 3 bytes.
size_t PixelDataOffset(int32_t bitsPerPixel);

// The tag the filter passes with every block it allocates or releases.
inline constexpr wchar_t kSourceTag[] = L".\\Common\\Tga";

// The calls of a log made to one service, in order.
std::vector<kernel_test::Call> Only(const std::vector<kernel_test::Call>& calls, kernel_test::Service service);

// A file in a per-process temporary folder, removed with the folder when the process exits.
std::string WriteTempFile(const std::string& name, const Bytes& bytes);
std::string TempPath(const std::string& name);
Bytes ReadWholeFile(const std::string& path);

// A tmpfs of `size` (mount's words: "1m") over `folder`, for as long as it lives, so that
// saves can fill a disk; mounting needs root, and WhyNot() says what stood in the way.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& folder, const std::string& size = "1m");
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool Mounted() const { return mounted_; }
    const std::string& WhyNot() const { return why_; }

private:
    std::string folder_;
    std::string why_;
    bool mounted_ = false;
};

// A Bitmap as a host would set it up before fltLoad or fltSave.
Bitmap MakeBitmap(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t view = VIEW_TOP_LEFT);

struct DeliveredRow {
    Bytes bytes;          // the row's first rowBytes bytes, as delivered
    int32_t flags;
    int32_t index;
    int32_t lineCount;
    uint64_t readsBefore; // reads the kernel had served when the row arrived
};

struct LoadOptions {
    int32_t readBufferSize = 8192;
    int32_t firstRow = 0;
    std::optional<int32_t> rowCount = std::nullopt; // unset: the bitmap's height
    int32_t stopAtIndex = -1;     // the callback answers stopResult at this row index
    int32_t stopResult = 0;
    size_t rowBytes = SIZE_MAX;   // bytes of each row kept; SIZE_MAX: width x bytes per pixel of the file
    bool nullFileName = false;    // the request carries no file name
    // A host's own row callback, called with `userData`, instead of the one that keeps rows.
    RowCallback rowCallback = nullptr;
    void* userData = nullptr;
};

struct LoadResult {
    int32_t status = 0;
    std::vector<DeliveredRow> rows;
};

// Loads `path` into `bitmap` through fltLoad, keeping every delivered row: the one way every
// test runs a load.
LoadResult Load(const std::string& path, Bitmap& bitmap, const LoadOptions& options = {});

// Reads the header through fltInfo on a handle opened with the kernel.
int32_t Info(const std::string& path, FileInfo& info, int64_t seekFirst = 0);

// A host for fltSave: rows are kept in memory order; the callbacks record what they saw.
struct SaveHost {
    Bitmap source{};
    Bitmap prepared{};
    std::vector<Bytes> rows;       // source rows in memory order, in the file's pixel layout
    SaveContext context{};
    Bytes rowBuffer;
    int32_t beginResult = 1;
    int32_t failRowAt = -1;        // the row callback answers rowFailResult on this call (0-based)
    int32_t rowFailResult = 0;
    bool prepareBitmap = true;     // false: leave the prepared bitmap null
    bool prepareContext = true;
    int32_t preparedBitsPerPixel = 0; // 0: the requested depth
    int32_t preparedWidth = -1;       // -1: the source width
    int32_t preparedHeight = -1;      // -1: the source height
    std::optional<int32_t> preparedView = std::nullopt; // unset: the source's view perspective
    bool prepareRowBuffer = true;     // false: leave the row buffer null
    // What the callbacks saw, in order: "begin", "row N", "end".
    std::vector<std::string> events;
    int32_t flagsSeenByBegin = 0;
    int32_t flagsSeenByRow = 0;
    int32_t endCalls = 0;
    size_t liveHandlesAtEnd = 0;
    std::string fileName;

    SaveHost(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t view = VIEW_BOTTOM_LEFT);
    // A request for this host; the end callback finds the host through the calling thread.
    FilterSaveRequest Request(const std::string& path, int32_t bitsPerPixel, bool rle);
};

// Rows a file should deliver for rows saved by a host: bottom row of the image first.
std::vector<Bytes> RowsInFileOrder(const SaveHost& host);

// A test name from free text, with what GoogleTest refuses made '_'.
inline std::string SafeTestName(std::string text)
{
    for (char& ch : text)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return text;
}

// A parameterised test's name from its case's `name`.
template <typename Case>
std::string NameOfCase(const ::testing::TestParamInfo<Case>& info)
{
    return SafeTestName(info.param.name);
}

// True when the kernel holds no block and no handle; prints what leaked otherwise.
::testing::AssertionResult NothingLeaked();

} // namespace tga_test
