// The host library's loads through its C API: the forms a load gives, rows placed by every
// origin, bands, loads in parts, limits refused before anything is reserved, and a file that
// changes under the load.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "HostLibraryTestSupport.h"
#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;
using namespace host_library_test;
namespace kt = kernel_test;

namespace {

// ---------------------------------------------------------------- forms

// A 2 x 2 file stored bottom row first, and the colours it shows, top-left pixel first.
struct FormCase {
    std::string name;
    TgaBuilder file;
    int32_t native;             // the form a native load gives
    bool alpha;                 // the file carries alpha: RGB_OR_RGBA gives RGBA
    std::vector<Rgba> colours;
    Bytes nativeTopRow;         // the native picture's top row as stored in it
};

std::vector<FormCase> FormCases()
{
    std::vector<FormCase> cases;
    {
        TgaBuilder f = ColourMapped(2, 2, 4, 24);
        f.colourMap = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        f.pixels = {2, 3, 0, 1}; // bottom row: 2 3, top row: 0 1
        cases.push_back({"mapped24", f, TGA_FORM_INDEXED, false,
                         {{3, 2, 1, 255}, {6, 5, 4, 255}, {9, 8, 7, 255}, {12, 11, 10, 255}}, {0, 1}});
    }
    {
        TgaBuilder f = ColourMapped(2, 2, 2, 32);
        f.colourMap = {1, 2, 3, 40, 5, 6, 7, 200};
        f.pixels = {1, 1, 0, 9}; // index 9 lies beyond the map: black
        cases.push_back({"mapped32", f, TGA_FORM_INDEXED, true,
                         {{3, 2, 1, 40}, {0, 0, 0, 255}, {7, 6, 5, 200}, {7, 6, 5, 200}}, {0, 9}});
    }
    {
        // Entry 0x7C1F is red 31 and blue 31, 0x03E0 green 31: widened to 255, not 248.
        TgaBuilder f = ColourMapped(2, 2, 2, 16);
        f.colourMap = {0x1F, 0x7C, 0xE0, 0x03};
        f.pixels = {0, 0, 0, 1};
        cases.push_back({"mapped16", f, TGA_FORM_INDEXED, false,
                         {{255, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 255, 255}, {255, 0, 255, 255}}, {0, 1}});
    }
    {
        TgaBuilder f = Greyscale(2, 2, 8);
        f.pixels = {30, 40, 10, 20};
        cases.push_back({"grey8", f, TGA_FORM_GREY, false,
                         {{10, 10, 10, 255}, {20, 20, 20, 255}, {30, 30, 30, 255}, {40, 40, 40, 255}}, {10, 20}});
    }
    {
        TgaBuilder f = Greyscale(2, 2, 16);
        f.pixels = {30, 3, 40, 4, 10, 1, 20, 2};
        cases.push_back({"grey16", f, TGA_FORM_GREY_ALPHA, true,
                         {{10, 10, 10, 1}, {20, 20, 20, 2}, {30, 30, 30, 3}, {40, 40, 40, 4}}, {10, 1, 20, 2}});
    }
    {
        TgaBuilder f = TrueColour(2, 2, 8);
        f.pixels = {3, 4, 1, 2};
        cases.push_back({"colour8", f, TGA_FORM_GREY, false,
                         {{1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}, {4, 4, 4, 255}}, {1, 2}});
    }
    for (uint8_t depth : {uint8_t{15}, uint8_t{16}}) {
        TgaBuilder f = TrueColour(2, 2, depth);
        // 0x8000 | red 31; green 16; blue 1; red 1 green 2 blue 3 — bit 15 is never alpha.
        f.pixels = {0x01, 0x00, 0x43, 0x04, 0x00, 0xFC, 0x00, 0x02};
        const Rgba red{255, 0, 0, 255}, green{0, Widen5(16), 0, 255}, blue{0, 0, Widen5(1), 255},
            mixed{Widen5(1), Widen5(2), Widen5(3), 255};
        cases.push_back({"colour" + std::to_string(depth), f, TGA_FORM_RGB, false, {red, green, blue, mixed},
                         {255, 0, 0, 0, Widen5(16), 0}});
    }
    {
        TgaBuilder f = TrueColour(2, 2, 24);
        f.pixels = {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6};
        cases.push_back({"colour24", f, TGA_FORM_RGB, false,
                         {{3, 2, 1, 255}, {6, 5, 4, 255}, {9, 8, 7, 255}, {12, 11, 10, 255}}, {3, 2, 1, 6, 5, 4}});
    }
    {
        TgaBuilder f = TrueColour(2, 2, 32);
        f.pixels = {9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8};
        cases.push_back({"colour32", f, TGA_FORM_RGBA, true,
                         {{3, 2, 1, 4}, {7, 6, 5, 8}, {11, 10, 9, 12}, {15, 14, 13, 16}}, {3, 2, 1, 4, 7, 6, 5, 8}});
    }
    return cases;
}

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, EachRequestGivesItsFormAndTheFileColours)
{
    const FormCase& c = GetParam();
    const Bytes file = c.file.Build();
    const bool indexed = c.native == TGA_FORM_INDEXED;
    const bool grey = c.native == TGA_FORM_GREY || c.native == TGA_FORM_GREY_ALPHA;
    const int32_t colour = c.alpha ? TGA_FORM_RGBA : TGA_FORM_RGB;
    const std::pair<int32_t, int32_t> requests[] = {
        {TGA_LOAD_NATIVE, c.native},
        {TGA_LOAD_DIRECT, indexed ? colour : c.native},
        {TGA_LOAD_RGB_OR_RGBA, grey && !c.alpha ? TGA_FORM_RGB : colour},
        {TGA_LOAD_RGBA, TGA_FORM_RGBA},
    };
    for (const auto& [request, form] : requests) {
        Loaded loaded;
        LoadInto(loaded, file, Options(request));
        ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
        const TgaPicture& p = loaded.picture;
        EXPECT_EQ(p.form, form) << "request " << request;
        EXPECT_EQ(p.channels, TgaFormChannels(form));
        EXPECT_EQ(p.width, 2);
        EXPECT_EQ(p.height, 2);
        // RGB and grey forms have no alpha to show; every form shows the same colours.
        std::vector<Rgba> want = c.colours;
        if (form == TGA_FORM_RGB || form == TGA_FORM_GREY)
            for (Rgba& w : want)
                w[3] = 255;
        EXPECT_EQ(Colours(p), want) << "request " << request;
        if (request == TGA_LOAD_NATIVE) {
            EXPECT_EQ(RowBytes(p, 0), c.nativeTopRow);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HostLibrary, Forms, ::testing::ValuesIn(FormCases()), NameOfCase<FormCase>);

// The filter writes every 8-bit grey picture colour-mapped with the grey ramp as its map; a
// load in the file's own form gives such a file back as grey, and any other map as a palette
// (or expanded, when asked to be).
TEST(HostLibrary, AColourMapThatIsTheGreyRampLoadsAsGrey)
{
    auto ramp = [](int count, int entryBytes, int alpha) {
        Bytes map;
        for (int i = 0; i < count; ++i) {
            for (int c = 0; c < 3; ++c)
                map.push_back(static_cast<uint8_t>(i));
            if (entryBytes == 4)
                map.push_back(static_cast<uint8_t>(alpha));
        }
        return map;
    };
    Bytes off = ramp(256, 3, 0);
    off[3 * 200 + 1] = 7;
    Bytes translucent = ramp(256, 4, 255);
    translucent[4 * 9 + 3] = 254;
    struct Case {
        const char* name;
        Bytes map;
        uint8_t entrySize;
        Bytes pixels;     // the one row
        int32_t form;     // of a native load
        Bytes row;        // the native picture's row
    };
    const Case cases[] = {
        {"ramp of 256", ramp(256, 3, 0), 24, {0, 128, 255}, TGA_FORM_GREY, {0, 128, 255}},
        {"ramp of 16, an index past it", ramp(16, 3, 0), 24, {3, 15, 200}, TGA_FORM_GREY, {3, 15, 0}},
        {"opaque ramp of 32-bit entries", ramp(256, 4, 255), 32, {9, 250, 1}, TGA_FORM_GREY, {9, 250, 1}},
        {"one entry off the ramp", off, 24, {0, 200, 1}, TGA_FORM_INDEXED, {0, 200, 1}},
        {"one entry not opaque", translucent, 32, {0, 9, 1}, TGA_FORM_INDEXED, {0, 9, 1}},
    };
    for (const Case& c : cases) {
        const uint16_t count = static_cast<uint16_t>(c.map.size() / (c.entrySize / 8));
        for (bool rle : {false, true}) {
            TgaBuilder f = ColourMapped(3, 1, count, c.entrySize, rle);
            f.colourMap = c.map;
            f.pixels = c.pixels;
            if (rle) {
                f.pixels.clear();
                for (uint8_t index : c.pixels)
                    f.pixels.insert(f.pixels.end(), {0, index});
            }
            Loaded loaded;
            LoadInto(loaded, f.Build(), Options(TGA_LOAD_NATIVE));
            ASSERT_EQ(loaded.result, TGA_HOST_OK) << c.name << ": " << loaded.error.message;
            EXPECT_EQ(loaded.picture.form, c.form) << c.name;
            EXPECT_EQ(RowBytes(loaded.picture, 0), c.row) << c.name;
            EXPECT_EQ(loaded.picture.paletteSize, c.form == TGA_FORM_GREY ? 0 : count) << c.name;
            const int32_t expanded = c.entrySize == 32 ? TGA_FORM_RGBA : TGA_FORM_RGB;
            Loaded direct;
            LoadInto(direct, f.Build(), Options(TGA_LOAD_DIRECT));
            ASSERT_EQ(direct.result, TGA_HOST_OK) << c.name;
            EXPECT_EQ(direct.picture.form, c.form == TGA_FORM_GREY ? TGA_FORM_GREY : expanded) << c.name;
            if (c.form == TGA_FORM_GREY) {
                EXPECT_EQ(RowBytes(direct.picture, 0), c.row) << c.name;
            }
            // Asked for colour, a colour map is expanded whatever it holds.
            Loaded colour;
            LoadInto(colour, f.Build(), Options(TGA_LOAD_RGB_OR_RGBA));
            ASSERT_EQ(colour.result, TGA_HOST_OK) << c.name;
            EXPECT_EQ(colour.picture.form, expanded) << c.name;
        }
    }
}

// ---------------------------------------------------------------- origins and bands

Rgba Expected(int32_t x, int32_t y, uint8_t depth = 24)
{
    if (depth == 15)
        return {Widen5(unsigned(x)), Widen5(unsigned(y)), Widen5(unsigned(x * 3 + y)), 255};
    return {uint8_t(x), uint8_t(y), uint8_t(x * 3 + y), 255};
}

// 15-bit files take their size and origin from the header bytes the host read, since file
// information does not cover them: both paths must place every origin alike.
TEST(HostLibrary, EveryOriginGivesThePictureTopRowFirst)
{
    for (uint8_t depth : {uint8_t{24}, uint8_t{15}})
        for (bool rle : {false, true})
            for (uint8_t descriptor : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
                Loaded loaded;
                LoadInto(loaded, PictureFile(descriptor, rle, 5, 7, depth).Build(), Options());
                ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
                for (int32_t y = 0; y < 7; ++y)
                    for (int32_t x = 0; x < 5; ++x)
                        ASSERT_EQ(ColourOf(loaded.picture, x, y), Expected(x, y, depth))
                            << int(depth) << "-bit, descriptor " << int(descriptor) << (rle ? " RLE" : " raw")
                            << " at " << x << ", " << y;
            }
}

struct BandCase {
    int32_t first, count;      // asked for
    int32_t wantFirst, wantRows;
};

TEST(HostLibrary, BandsHoldTheSameRowsAsAWholeLoad)
{
    const BandCase bands[] = {
        {0, -1, 0, 7}, {2, 3, 2, 3}, {6, 5, 6, 1}, {-2, 4, 0, 2}, {7, 3, 7, 0}, {3, -1, 3, 4}, {0, 0, 0, 0},
    };
    for (bool rle : {false, true})
        for (uint8_t descriptor : {uint8_t{0x00}, uint8_t{0x20}, uint8_t{0x30}}) {
            const Bytes file = PictureFile(descriptor, rle).Build();
            for (const BandCase& band : bands) {
                Loaded loaded;
                LoadInto(loaded, file, Options(TGA_LOAD_NATIVE, band.first, band.count));
                ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
                const TgaPicture& p = loaded.picture;
                const std::string where = "descriptor " + std::to_string(descriptor) + (rle ? " RLE" : " raw") +
                                          ", band " + std::to_string(band.first) + "+" + std::to_string(band.count);
                EXPECT_EQ(p.firstRow, band.wantFirst) << where;
                EXPECT_EQ(p.height, band.wantRows) << where;
                EXPECT_EQ(p.imageHeight, 7) << where;
                for (int32_t y = 0; y < p.height; ++y)
                    for (int32_t x = 0; x < 5; ++x)
                        ASSERT_EQ(ColourOf(p, x, y), Expected(x, band.wantFirst + y)) << where << " row " << y;
            }
        }
}

TEST(HostLibrary, ABandOfAnUncompressedFileReadsOnlyItsRows)
{
    const std::string path = WriteTempFile("host-band.tga", PictureFile(0x00, false, 40, 50).Build());
    TgaLoadOptions options = Options(TGA_LOAD_NATIVE, 10, 5);
    options.readBufferSize = 40 * 3; // one row a read
    kt::Reset();
    kt::StartRecording(static_cast<uint32_t>(kt::Service::Read));
    TgaPicture picture{};
    ASSERT_EQ(TgaHostLoad(Host(), path.c_str(), &options, &picture, nullptr), TGA_HOST_OK);
    uint64_t read = 0;
    for (const kt::Call& call : kt::StopRecording())
        read += static_cast<uint64_t>(call.result);
    // The header three times (the host, file information, the load), the last bytes where a
    // TGA 2.0 footer would be (it may point at what declares alpha), then the band's rows.
    EXPECT_EQ(read, 3u * 18u + TGA_FOOTER_SIZE + 5u * 40u * 3u);
    EXPECT_EQ(ColourOf(picture, 39, 4), Expected(39, 14));
    TgaPictureFree(&picture);
    EXPECT_TRUE(NothingLeaked());
}

// ---------------------------------------------------------------- loads in parts

// An uncompressed 8-bit colour-mapped picture of 23 x 41 whose indices vary by row and column.
TgaBuilder MappedPictureFile(uint8_t descriptor)
{
    TgaBuilder f = ColourMapped(23, 41, 256, 32);
    f.descriptor = descriptor;
    f.colourMap = PatternBytes(256 * 4, 77);
    for (int32_t i = 0; i < 23 * 41; ++i)
        f.pixels.push_back(static_cast<uint8_t>(i * 7 + i / 23));
    return f;
}

// Reading an uncompressed file in parts at once gives exactly the picture one call gives: every
// origin, bands of every kind, forms with and without conversion, any number of parts.
TEST(HostLibrary, PartsReadAtOnceGiveThePictureOfOneCall)
{
    const BandCase bands[] = {
        {0, -1, 0, 50}, {3, 17, 3, 17}, {49, 5, 49, 1}, {-2, 9, 0, 7}, {50, 3, 50, 0}, {0, 0, 0, 0}, {11, -1, 11, 39},
    };
    std::vector<std::pair<std::string, Bytes>> files;
    for (uint8_t descriptor : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
        files.emplace_back("rgb " + std::to_string(descriptor), PictureFile(descriptor, false, 37, 50).Build());
        files.emplace_back("rle " + std::to_string(descriptor), PictureFile(descriptor, true, 37, 50).Build());
        files.emplace_back("mapped " + std::to_string(descriptor), MappedPictureFile(descriptor).Build());
    }
    int32_t compared = 0;
    for (const auto& [name, file] : files)
        for (const BandCase& band : bands)
            for (int32_t form : {TGA_LOAD_NATIVE, TGA_LOAD_RGBA}) {
                const TgaLoadOptions options = Options(form, band.first, band.count);
                const PictureRecord one = Record(file, options, 1);
                ASSERT_EQ(one.result, TGA_HOST_OK) << name << ": " << one.message;
                for (int32_t threads : {2, 3, 8, 64, 1000}) {
                    const std::string where = name + ", band " + std::to_string(band.first) + "+" +
                                              std::to_string(band.count) + ", form " + std::to_string(form) +
                                              ", " + std::to_string(threads) + " threads";
                    EXPECT_TRUE(Record(file, options, threads) == one) << where;
                    ++compared;
                }
            }
    EXPECT_EQ(compared, 12 * 7 * 2 * 5);

    // Each part is a load of its own: file information opens the file once, then each part
    // (no more than the band has rows; an RLE file is always one).
    struct {
        const Bytes& file;
        int32_t first, count, threads;
        size_t opens;
    } counts[] = {{files[0].second, 0, -1, 8, 1 + 8},
                  {files[0].second, 10, 3, 8, 1 + 3},
                  {files[0].second, 0, -1, 1, 1 + 1},
                  {files[1].second, 0, -1, 8, 1 + 1}};
    for (const auto& c : counts) {
        kt::Reset();
        kt::StartRecording(static_cast<uint32_t>(kt::Service::Open));
        const PictureRecord loaded = Record(c.file, Options(TGA_LOAD_NATIVE, c.first, c.count), c.threads);
        EXPECT_EQ(kt::StopRecording().size(), c.opens) << c.threads << " threads, band " << c.first << "+" << c.count;
        EXPECT_EQ(loaded.result, TGA_HOST_OK);
    }
    EXPECT_TRUE(NothingLeaked());
}

// A failure in any part fails the load as one call fails it: the same code, status and words,
// no picture and nothing held.
TEST(HostLibrary, PartsFailAsOneCallFails)
{
    const Bytes whole = PictureFile(0x00, false, 37, 50).Build();
    const Bytes topFirst = PictureFile(0x20, false, 37, 50).Build();
    struct FailureCase {
        std::string name;
        Bytes file;
        uint64_t maxBytes = 0;
        uint64_t failFrom = 0; // kernel allocations of at least this many bytes fail
    };
    std::vector<FailureCase> cases;
    for (size_t cut : {size_t{18}, size_t{19}, size_t{18 + 37 * 3 * 20 + 5}, whole.size() - 1})
        for (const Bytes* file : {&whole, &topFirst})
            cases.push_back({"cut at " + std::to_string(cut) + (file == &whole ? "" : " top first"),
                             Bytes(file->begin(), file->begin() + static_cast<ptrdiff_t>(cut))});
    cases.push_back({"storage limit", whole, 37 * 50 * 4 - 1});
    cases.push_back({"no memory for the filter's buffers", whole, 0, 64});
    for (const FailureCase& c : cases) {
        TgaLoadOptions options = Options(TGA_LOAD_RGBA);
        options.maxBytes = c.maxBytes;
        kt::Reset();
        kt::FailAllocationsOfAtLeast(c.failFrom);
        const PictureRecord one = Record(c.file, options, 1);
        EXPECT_NE(one.result, TGA_HOST_OK) << c.name;
        for (int32_t threads : {2, 5, 16}) {
            const PictureRecord parts = Record(c.file, options, threads);
            EXPECT_EQ(parts.result, one.result) << c.name << ", " << threads << " threads";
            EXPECT_EQ(parts.status, one.status) << c.name << ", " << threads << " threads";
            EXPECT_EQ(parts.message, one.message) << c.name << ", " << threads << " threads";
            EXPECT_TRUE(parts.rows.empty()) << c.name;
        }
        kt::Reset();
    }
    EXPECT_TRUE(NothingLeaked());
}

// Entry points whose load fails one way for the part that holds the file's first stored row
// and another way for every other part: a load in parts must report what one reading from the
// start would have met first.
bool g_fileStartsAtTheTop = true;

int32_t FailByPart(FilterLoadRequest* request)
{
    const bool holdsFileStart = g_fileStartsAtTheTop ? request->firstRow == 0
                                                     : request->firstRow + request->rowCount == request->bitmap->height;
    return holdsFileStart ? STATUS_READ_FAILED : STATUS_BAD_FORMAT;
}

TEST(HostLibrary, PartsReportTheFailureNearestTheFileStart)
{
    TgaHostError error{};
    TgaHost* host = TgaHostOpenEntryPoints(fltInfo, FailByPart, fltSave, &error);
    ASSERT_NE(host, nullptr) << error.message;
    for (uint8_t descriptor : {uint8_t{0x20}, uint8_t{0x00}}) {
        g_fileStartsAtTheTop = descriptor == 0x20;
        const Bytes file = PictureFile(descriptor, false, 9, 40).Build();
        for (int32_t threads : {1, 4, 7}) {
            TgaLoadOptions options = Options();
            options.threads = threads;
            TgaPicture picture{};
            EXPECT_EQ(TgaHostLoadMemory(host, file.data(), file.size(), &options, &picture, &error),
                      TGA_HOST_ERROR_FILTER);
            EXPECT_EQ(error.status, STATUS_READ_FAILED)
                << threads << " parts, descriptor " << int(descriptor) << ": " << error.message;
            EXPECT_EQ(picture.pixels, nullptr);
        }
    }
    TgaHostClose(host);
    EXPECT_TRUE(NothingLeaked());
}

// ---------------------------------------------------------------- limits and failures

TEST(HostLibrary, LimitsAreRefusedBeforeTheLoadBegins)
{
    const Bytes file = PictureFile(0x00, false, 100, 100).Build();
    struct {
        uint64_t maxBytes, maxPixels;
        int32_t first, count;
        int32_t result;
        const char* words;
    } cases[] = {
        {0, 9999, 0, -1, TGA_HOST_ERROR_LIMIT, "pass the limit of 9999 pixels"},
        {0, 10000, 0, -1, TGA_HOST_OK, ""},
        {29999, 0, 0, -1, TGA_HOST_ERROR_LIMIT, "more than the limit of"},
        {30000, 0, 0, -1, TGA_HOST_OK, ""},
        // A band of an uncompressed file decodes only its rows, and stores only them.
        {3000, 1000, 40, 10, TGA_HOST_OK, ""},
    };
    for (const auto& c : cases) {
        TgaLoadOptions options = Options(TGA_LOAD_NATIVE, c.first, c.count);
        options.maxBytes = c.maxBytes;
        options.maxPixels = c.maxPixels;
        kt::Reset();
        kt::StartRecording(static_cast<uint32_t>(kt::Service::Open));
        Loaded loaded;
        LoadInto(loaded, file, options);
        const size_t opens = kt::StopRecording().size();
        EXPECT_EQ(loaded.result, c.result) << loaded.error.message;
        EXPECT_NE(std::string(loaded.error.message).find(c.words), std::string::npos) << loaded.error.message;
        // Refused: only file information opened the file; the load never began.
        EXPECT_EQ(opens, c.result == TGA_HOST_OK ? 2u : 1u);
        if (c.result != TGA_HOST_OK) {
            EXPECT_EQ(loaded.picture.pixels, nullptr);
        }
    }
    EXPECT_TRUE(NothingLeaked());
}

TEST(HostLibrary, FailuresSayWhatAndTheStatus)
{
    TgaBuilder cut = TrueColour(11000, 11000, 32); // 484 MB of pixels in a file of 58 bytes
    cut.pixels = Bytes(40, 7);
    TgaBuilder badType = TrueColour(2, 2, 24);
    badType.imageType = 7;
    const Bytes text(58, 'x');
    struct {
        std::string name;
        Bytes file;
        int32_t result, status;
        const char* words;
    } cases[] = {
        {"cut", cut.Build(), TGA_HOST_ERROR_FILTER, STATUS_READ_FAILED, "the file ends too early (STATUS_READ_FAILED -7)"},
        {"text", text, TGA_HOST_ERROR_FILTER, STATUS_BAD_FORMAT, "(STATUS_BAD_FORMAT -9)"},
        {"type", badType.Build(), TGA_HOST_ERROR_FILTER, STATUS_BAD_FORMAT, "not a TGA variant this filter reads"},
        {"short", Bytes(10, 0), TGA_HOST_ERROR_FILTER, STATUS_FAILURE, "shorter than the 18 bytes of a TGA header"},
        {"deep", [] { TgaBuilder b = Greyscale(1, 1, 24); b.pixels = Bytes(3, 1); return b.Build(); }(),
         TGA_HOST_ERROR_UNSUPPORTED, 0, "24-bit grey pixels"},
    };
    for (const auto& c : cases) {
        Loaded loaded;
        LoadInto(loaded, c.file, Options());
        EXPECT_EQ(loaded.result, c.result) << c.name;
        EXPECT_EQ(loaded.error.code, c.result) << c.name;
        EXPECT_EQ(loaded.error.status, c.status) << c.name;
        EXPECT_NE(std::string(loaded.error.message).find(c.words), std::string::npos) << loaded.error.message;
        EXPECT_EQ(loaded.picture.pixels, nullptr) << c.name;
    }

    TgaPicture picture{};
    TgaHostError error{};
    EXPECT_EQ(TgaHostLoad(Host(), TempPath("absent.tga").c_str(), nullptr, &picture, &error), TGA_HOST_ERROR_FILE);
    EXPECT_EQ(error.systemError, ENOENT);
    EXPECT_EQ(error.status, STATUS_OPEN_FAILED);
    EXPECT_NE(std::string(error.message).find("No such file or directory"), std::string::npos) << error.message;
    std::filesystem::create_directories(TempPath("folder.tga"));
    EXPECT_EQ(TgaHostLoad(Host(), TempPath("folder.tga").c_str(), nullptr, &picture, &error), TGA_HOST_ERROR_FILE);
    EXPECT_STREQ(error.message, "is a folder, not a TGA file");
    EXPECT_EQ(TgaHostLoad(Host(), nullptr, nullptr, &picture, &error), TGA_HOST_ERROR_ARGUMENT);
    EXPECT_TRUE(NothingLeaked());
}

// A file that changes between the filter's two readings of it: whatever the second says,
// the host reads nothing outside the filter's row buffer (the sanitizer build watches) and
// reports the change rather than a picture.
TEST(HostLibrary, AFileThatChangesUnderTheLoadIsReportedNotReadPastItsRows)
{
    TgaBuilder wide = TrueColour(1000, 2, 32);
    wide.pixels = Bytes(8000, 0x55);
    Bytes file = wide.Build();
    TgaBuilder narrow = Greyscale(3, 2, 8);
    narrow.pixels = Bytes(6, 9);
    const Bytes replacement = narrow.Build();

    // Reads 1 and 2 are the host's and file information's; the load's own read of the
    // header is the third.
    kt::Reset();
    kt::AfterRead(2, [&] { std::copy(replacement.begin(), replacement.end(), file.begin()); });
    Loaded loaded;
    LoadInto(loaded, file, Options(TGA_LOAD_RGBA));
    kt::Reset();
    EXPECT_EQ(loaded.result, TGA_HOST_ERROR_INCONSISTENT) << loaded.error.message;
    EXPECT_EQ(loaded.picture.pixels, nullptr);
    EXPECT_TRUE(NothingLeaked());
}

} // namespace
