// HostFuzzer.cpp - the host library's load from memory on arbitrary bytes, in every form.
//
// The input is the file, then 6 bytes of options: the form asked for, a band (first row and row
// count, 16 bits each, signed), and a byte whose low bit asks for the file's facts too and
// whose next three bits choose a number of parts (2 to 9). Whatever the bytes, a load either
// fails with an empty picture, or gives a picture whose every byte can be read and whose
// colours are those of the same band loaded as RGBA, and of the whole picture where the whole
// loads; the same load read in parts at once gives the same result and the same picture. The
// file's facts render as text and JSON without a fault. Nothing stays held.
#include <cstring>

#include "FuzzCommon.h"
#include "TgaHost.h"

using namespace tga_fuzz;

namespace {

constexpr size_t kOptionBytes = 6;
// Bounds for the fuzzer's memory: the limits are the library's own, set low.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;
constexpr uint64_t kMaxBytes = uint64_t{1} << 24;

volatile unsigned g_sink;

TgaHost* Host()
{
    static TgaHost* host = TgaHostOpenEntryPoints(fltInfo, fltLoad, fltSave, nullptr);
    return host;
}

struct Picture {
    TgaPicture picture{};
    int32_t result = -1;
    ~Picture() { TgaPictureFree(&picture); }
};

void Load(Picture& out, const uint8_t* data, size_t size, int32_t form, int32_t first, int32_t count,
          int32_t threads = 1)
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.threads = threads;
    options.form = form;
    options.firstRow = first;
    options.rowCount = count;
    options.maxPixels = kMaxPixels;
    options.maxBytes = kMaxBytes;
    TgaHostError error{};
    out.result = TgaHostLoadMemory(Host(), data, size, &options, &out.picture, &error);
    FUZZ_CHECK_EQ(out.result, error.code);
    FUZZ_CHECK(error.message[sizeof error.message - 1] == 0);
}

void CheckShape(const TgaPicture& p)
{
    FUZZ_CHECK(p.channels == TgaFormChannels(p.form) && p.channels != 0);
    FUZZ_CHECK(p.stride >= static_cast<int64_t>(p.width) * p.channels);
    FUZZ_CHECK(p.firstRow >= 0 && p.height >= 0 && p.firstRow + p.height <= p.imageHeight);
    FUZZ_CHECK(p.paletteSize >= 0 && p.paletteSize <= 256);
    // Every byte is there to be read (the sanitizer watches); the sum keeps the reads.
    unsigned sum = 0;
    for (int32_t y = 0; y < p.height; ++y)
        for (int64_t x = 0; x < int64_t{p.width} * p.channels; ++x)
            sum += p.pixels[y * p.stride + x];
    g_sink = sum;
}

bool SameColours(const TgaPicture& a, int32_t aRow, const TgaPicture& b, int32_t bRow, bool alpha)
{
    for (int32_t x = 0; x < a.width; ++x) {
        uint8_t ca[4], cb[4];
        TgaPictureColour(&a, x, aRow, ca);
        TgaPictureColour(&b, x, bRow, cb);
        if (std::memcmp(ca, cb, alpha ? 4 : 3) != 0)
            return false;
    }
    return true;
}

void CheckFacts(const uint8_t* data, size_t size)
{
    TgaFileFacts facts{};
    if (TgaHostInfoMemory(Host(), data, size, &facts, nullptr) != TGA_HOST_OK)
        return;
    FUZZ_CHECK(facts.imageId[sizeof facts.imageId - 1] == 0 && facts.author[sizeof facts.author - 1] == 0);
    char text[8192];
    const uint64_t length = TgaFileFactsToJson(&facts, "fuzz.tga", text, sizeof text);
    FUZZ_CHECK(length < sizeof text && text[0] == '{' && text[length - 1] == '}');
    FUZZ_CHECK(TgaFileFactsToText(&facts, "fuzz.tga", text, sizeof text) < sizeof text);
    // The whole-file check runs on every file the facts read, gives the same facts, and says
    // damaged exactly when it names a problem.
    TgaFileFacts checkedFacts{};
    TgaFileCheck check{};
    FUZZ_CHECK_EQ(TgaHostCheckFileMemory(Host(), data, size, &checkedFacts, &check, nullptr), TGA_HOST_OK);
    char again[8192];
    FUZZ_CHECK_EQ(TgaFileFactsToJson(&facts, "fuzz.tga", text, sizeof text), length);
    FUZZ_CHECK(TgaFileFactsToJson(&checkedFacts, "fuzz.tga", again, sizeof again) == length &&
               std::memcmp(again, text, static_cast<size_t>(length)) == 0);
    FUZZ_CHECK(check.problems[sizeof check.problems - 1] == 0);
    FUZZ_CHECK_EQ(check.damaged, check.problems[0] != 0 ? 1 : 0);
    FUZZ_CHECK(check.pixelsEnd <= size);
    FUZZ_CHECK(TgaFileCheckToJson(&check, &facts, "fuzz.tga", text, sizeof text) < sizeof text);
}

// A load in parts against the same load in one call: the same result, and where it loads, the
// same picture to the byte.
void CheckParts(const Picture& one, const uint8_t* data, size_t size, int32_t form, int32_t first, int32_t count,
                int32_t threads)
{
    Picture parts;
    Load(parts, data, size, form, first, count, threads);
    FUZZ_CHECK_EQ(parts.result, one.result);
    if (one.result != TGA_HOST_OK)
        return;
    const TgaPicture& a = one.picture;
    const TgaPicture& b = parts.picture;
    FUZZ_CHECK(a.width == b.width && a.height == b.height && a.form == b.form && a.firstRow == b.firstRow &&
               a.imageHeight == b.imageHeight && a.paletteSize == b.paletteSize);
    FUZZ_CHECK(std::memcmp(a.palette, b.palette, sizeof a.palette) == 0);
    for (int32_t y = 0; y < a.height; ++y)
        FUZZ_CHECK(std::memcmp(a.pixels + y * a.stride, b.pixels + y * b.stride,
                               static_cast<size_t>(a.width) * static_cast<size_t>(a.channels)) == 0);
}

void CheckLoad(const uint8_t* data, size_t size, int32_t form, int32_t first, int32_t count, int32_t threads)
{
    Picture asked;
    Load(asked, data, size, form, first, count);
    CheckParts(asked, data, size, form, first, count, threads);
    if (asked.result != TGA_HOST_OK) {
        FUZZ_CHECK(asked.picture.pixels == nullptr && asked.picture.storage == nullptr);
        return;
    }
    CheckShape(asked.picture);
    const TgaPicture& p = asked.picture;
    // The same band as RGBA shows the same colours (RGB and grey forms have no alpha of their
    // own); it must load, since it decodes and stores no more than four bytes a pixel.
    const bool alpha = p.form == TGA_FORM_RGBA || p.form == TGA_FORM_GREY_ALPHA || p.form == TGA_FORM_INDEXED;
    Picture band;
    Load(band, data, size, TGA_LOAD_RGBA, first, count);
    FUZZ_CHECK_EQ(band.result, TGA_HOST_OK);
    CheckShape(band.picture);
    FUZZ_CHECK(band.picture.width == p.width && band.picture.height == p.height && band.picture.firstRow == p.firstRow);
    for (int32_t y = 0; y < p.height; ++y)
        FUZZ_CHECK(SameColours(p, y, band.picture, y, alpha));
    // Where the whole picture loads too (a band of an uncompressed file may be complete where
    // the file is not, and may pass a pixel limit the whole does not), it holds the same rows.
    Picture whole;
    Load(whole, data, size, TGA_LOAD_RGBA, 0, -1);
    if (whole.result != TGA_HOST_OK)
        return;
    FUZZ_CHECK_EQ(whole.picture.imageHeight, p.imageHeight);
    for (int32_t y = 0; y < p.height; ++y)
        FUZZ_CHECK(SameColours(band.picture, y, whole.picture, p.firstRow + y, true));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kOptionBytes)
        return 0;
    StartInput();
    const size_t fileSize = size - kOptionBytes;
    ByteReader options(data + fileSize, kOptionBytes);
    const int32_t form = options.U8() % 4;
    const int32_t first = options.I16();
    const int32_t count = options.I16();
    const uint8_t last = options.U8();
    const bool facts = (last & 1) != 0;
    const int32_t threads = 2 + ((last >> 1) & 7);
    CheckLoad(data, fileSize, form, first, count, threads);
    if (facts)
        CheckFacts(data, fileSize);
    CheckNothingHeld();
    return 0;
}
