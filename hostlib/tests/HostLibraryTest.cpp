// The host library through its C API: the forms a load gives, rows placed by every origin,
// bands, limits refused before anything is reserved, memory and streams, saves and their
// refusals, a file that changes under the load, and the facts a file tells about itself.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;
namespace kt = kernel_test;

namespace {

TgaLoadOptions Options(int32_t form = TGA_LOAD_NATIVE, int32_t first = 0, int32_t count = -1)
{
    TgaLoadOptions options = TgaLoadOptionsDefault();
    options.form = form;
    options.firstRow = first;
    options.rowCount = count;
    return options;
}

uint8_t Widen5(unsigned v)
{
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}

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

// A 5 x 7 picture whose pixel (x, y) holds x, y and a third byte, stored as a file with the
// given descriptor bits 4 (right to left) and 5 (top to bottom), in 24-bit colour or in 15-bit
// colour (five bits each of red x, green y and blue).
TgaBuilder PictureFile(uint8_t descriptor, bool rle, uint16_t width = 5, uint16_t height = 7, uint8_t depth = 24)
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

// ---------------------------------------------------------------- memory, streams, saves

TEST(HostLibrary, APathAStreamAndMemoryLoadAlike)
{
    const Bytes file = PictureFile(0x20, true).Build();
    const std::string path = WriteTempFile("host-alike.tga", file);
    const std::string fifo = TempPath("host-alike.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    });
    Loaded fromPath, fromStream, fromMemory;
    fromPath.result = TgaHostLoad(Host(), path.c_str(), nullptr, &fromPath.picture, &fromPath.error);
    fromStream.result = TgaHostLoad(Host(), fifo.c_str(), nullptr, &fromStream.picture, &fromStream.error);
    writer.join();
    LoadInto(fromMemory, file, Options());
    for (const Loaded* loaded : {&fromPath, &fromStream, &fromMemory}) {
        ASSERT_EQ(loaded->result, TGA_HOST_OK) << loaded->error.message;
        EXPECT_EQ(Colours(loaded->picture), Colours(fromPath.picture));
    }
    EXPECT_TRUE(NothingLeaked());
}

// Storage comes zeroed, whether fresh or where a freed picture's pages were, small or large.
TEST(HostLibrary, PictureStorageIsZeroedEvenWhereAFreedPictureWas)
{
    for (int32_t side : {3, 64, 1024}) {
        for (int round = 0; round < 2; ++round) {
            TgaPicture picture{};
            TgaHostError error{};
            ASSERT_EQ(TgaPictureAllocate(&picture, side, side, TGA_FORM_RGBA, 0, &error), TGA_HOST_OK) << error.message;
            const size_t bytes = static_cast<size_t>(picture.stride) * static_cast<size_t>(side);
            EXPECT_EQ(std::count(picture.pixels, picture.pixels + bytes, uint8_t{0}), static_cast<ptrdiff_t>(bytes))
                << side << " x " << side << ", allocation " << round + 1;
            std::memset(picture.pixels, 0xEE, bytes);
            TgaPictureFree(&picture);
        }
    }
}

// A picture of every form with pixels from a seed, owned by the caller, with a stride wider
// than its rows.
struct Source {
    Bytes storage;
    TgaPicture picture{};
    Source(int32_t form, int32_t width, int32_t height, uint32_t seed, int32_t levels = 256)
    {
        picture.form = form;
        picture.channels = TgaFormChannels(form);
        picture.width = width;
        picture.height = height;
        picture.stride = width * picture.channels + 3;
        storage = PatternBytes(static_cast<size_t>(picture.stride * height), seed);
        for (uint8_t& b : storage)
            b = static_cast<uint8_t>(b % levels);
        picture.pixels = storage.data();
        picture.imageHeight = height;
        if (form == TGA_FORM_INDEXED) {
            picture.paletteSize = levels;
            for (int32_t i = 0; i < levels; ++i) {
                const uint8_t entry[4] = {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13), 255};
                std::memcpy(picture.palette[i], entry, 4);
            }
        }
    }
};

// The transparency scan looks at every palette entry in use, the last one too, and at no
// entry beyond the palette.
TEST(HostLibrary, TransparencyIsThatOfThePaletteEntriesInUse)
{
    Source indexed(TGA_FORM_INDEXED, 4, 1, 1, 4);
    const uint8_t row[4] = {0, 1, 2, 3};
    std::memcpy(indexed.picture.pixels, row, sizeof row);
    EXPECT_EQ(TgaPictureHasTransparency(&indexed.picture), 0);
    indexed.picture.palette[3][3] = 0; // the last entry in use
    EXPECT_EQ(TgaPictureHasTransparency(&indexed.picture), 1);
    indexed.picture.palette[3][3] = 255;
    indexed.picture.palette[4][3] = 0; // beyond the palette
    EXPECT_EQ(TgaPictureHasTransparency(&indexed.picture), 0);
    indexed.picture.paletteSize = 5; // in the palette, but no pixel uses it
    EXPECT_EQ(TgaPictureHasTransparency(&indexed.picture), 0);
}

// What a save at `depth` keeps of a colour: five bits a channel and one bit of alpha at 16 bits
// (declared, so it loads as alpha), no alpha at 24, everything at 32.
Rgba AfterSave(Rgba c, int32_t depth)
{
    if (depth == 16)
        return {Widen5(c[0] >> 3u), Widen5(c[1] >> 3u), Widen5(c[2] >> 3u), uint8_t(c[3] >= 128 ? 255 : 0)};
    if (depth != 32)
        c[3] = 255;
    return c;
}

TEST(HostLibrary, SavesOfEveryFormAndDepthLoadBackAsTheDepthKeepsThem)
{
    for (int32_t form : {TGA_FORM_GREY, TGA_FORM_GREY_ALPHA, TGA_FORM_INDEXED, TGA_FORM_RGB, TGA_FORM_RGBA})
        for (int32_t depth : {8, 16, 24, 32})
            for (int32_t rle : {0, 1}) {
                // 8 bits hold no alpha and at most 256 colours: opaque pictures of few colours.
                const bool eight = depth == 8;
                if (eight && (form == TGA_FORM_GREY_ALPHA || form == TGA_FORM_RGBA))
                    continue;
                Source source(form, 37, 5, 11u + static_cast<uint32_t>(form), eight && form == TGA_FORM_RGB ? 4 : 256);
                TgaSaveOptions options{};
                options.depth = depth;
                options.rle = rle;
                // One date for both saves, whatever second each runs in.
                TgaMetadata dated{};
                dated.time = 1766620800;
                options.metadata = &dated;
                TgaBytes memory{};
                TgaHostError error{};
                ASSERT_EQ(TgaHostSaveMemory(Host(), &source.picture, &options, &memory, &error), TGA_HOST_OK)
                    << error.message;
                const std::string path = TempPath("host-save.tga");
                ASSERT_EQ(TgaHostSave(Host(), &source.picture, path.c_str(), &options, &error), TGA_HOST_OK);
                EXPECT_EQ(Bytes(memory.data, memory.data + memory.size), ReadWholeFile(path));

                Loaded loaded;
                LoadInto(loaded, Bytes(memory.data, memory.data + memory.size), Options(TGA_LOAD_RGBA));
                TgaBytesFree(&memory);
                ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
                for (int32_t y = 0; y < 5; ++y)
                    for (int32_t x = 0; x < 37; ++x)
                        ASSERT_EQ(ColourOf(loaded.picture, x, y), AfterSave(ColourOf(source.picture, x, y), depth))
                            << "form " << form << ", depth " << depth << ", rle " << rle << " at " << x << ", " << y;
            }
    EXPECT_TRUE(NothingLeaked());
}

TEST(HostLibrary, SavesThatCannotBeAreRefusedWithTheReason)
{
    Source many(TGA_FORM_RGB, 300, 3, 5);
    Source transparent(TGA_FORM_RGBA, 4, 4, 6);
    Source wide(TGA_FORM_GREY, 65536, 1, 7);
    Source broken(TGA_FORM_RGB, 4, 4, 8);
    broken.picture.stride = 5;
    Source mislabelled(TGA_FORM_RGB, 4, 4, 9);
    mislabelled.picture.channels = 4;
    struct {
        const TgaPicture* picture;
        int32_t depth;
        int32_t result;
        const char* words;
    } cases[] = {
        {&many.picture, 8, TGA_HOST_ERROR_UNSUPPORTED, "at most 256 colours"},
        {&transparent.picture, 8, TGA_HOST_ERROR_UNSUPPORTED, "hold no transparency"},
        {&wide.picture, 24, TGA_HOST_ERROR_UNSUPPORTED, "at most 65535 pixels a side"},
        {&many.picture, 12, TGA_HOST_ERROR_ARGUMENT, "TGA depth 12 is not one of 8, 16, 24, 32"},
        {&broken.picture, 24, TGA_HOST_ERROR_ARGUMENT, "stride"},
        {&mislabelled.picture, 24, TGA_HOST_ERROR_ARGUMENT, "form and channels"},
        {nullptr, 24, TGA_HOST_ERROR_ARGUMENT, "null"},
    };
    const std::string path = TempPath("host-refused.tga");
    for (const auto& c : cases) {
        TgaHostError error{};
        EXPECT_EQ(TgaCheckSave(c.picture, c.depth, nullptr, &error), c.result) << c.words;
        EXPECT_NE(std::string(error.message).find(c.words), std::string::npos) << error.message;
        TgaSaveOptions options{};
        options.depth = c.depth;
        options.rle = 1;
        std::filesystem::remove(path);
        EXPECT_EQ(TgaHostSave(Host(), c.picture, path.c_str(), &options, &error), c.result);
        EXPECT_FALSE(std::filesystem::exists(path)) << "a refused save creates no file";
    }

    // A memory file is held to its limit.
    TgaSaveOptions small{};
    small.depth = 24;
    small.maxBytes = 100;
    TgaBytes memory{};
    TgaHostError error{};
    EXPECT_EQ(TgaHostSaveMemory(Host(), &many.picture, &small, &memory, &error), TGA_HOST_ERROR_LIMIT);
    EXPECT_EQ(memory.data, nullptr);
    EXPECT_TRUE(NothingLeaked());
}

// A picture of exactly `colours` colours, one a pixel in a row.
Source DistinctColours(int32_t colours)
{
    Source source(TGA_FORM_RGB, colours, 1, 1);
    for (int32_t x = 0; x < colours; ++x) {
        uint8_t* at = source.picture.pixels + 3 * x;
        at[0] = uint8_t(x), at[1] = uint8_t(x >> 8), at[2] = 7;
    }
    return source;
}

TEST(HostLibrary, EightBitsHoldTwoHundredAndFiftySixColoursAndNoMore)
{
    const Source fits = DistinctColours(256), many = DistinctColours(257);
    TgaHostError error{};
    ASSERT_EQ(TgaCheckSave(&fits.picture, 8, nullptr, &error), TGA_HOST_OK) << error.message;
    TgaSaveOptions options{};
    options.depth = 8;
    TgaBytes file{};
    ASSERT_EQ(TgaHostSaveMemory(Host(), &fits.picture, &options, &file, &error), TGA_HOST_OK) << error.message;
    Loaded loaded;
    LoadInto(loaded, Bytes(file.data, file.data + file.size), Options(TGA_LOAD_RGB_OR_RGBA));
    TgaBytesFree(&file);
    ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
    EXPECT_EQ(Colours(loaded.picture), Colours(fits.picture));

    EXPECT_EQ(TgaCheckSave(&many.picture, 8, nullptr, &error), TGA_HOST_ERROR_UNSUPPORTED);
    EXPECT_NE(std::string(error.message).find("at most 256 colours"), std::string::npos) << error.message;
    EXPECT_EQ(TgaHostSaveMemory(Host(), &many.picture, &options, &file, &error), TGA_HOST_ERROR_UNSUPPORTED);
    EXPECT_TRUE(NothingLeaked());
}

// 16-bit pixels keep one bit of alpha: set from 128 up, whichever way the row is filled (whole
// rows for RGBA, pixel by pixel for grey and alpha).
TEST(HostLibrary, SixteenBitSavesSetTheAlphaBitFrom128)
{
    const uint8_t alphas[] = {0, 1, 127, 128, 129, 255};
    for (int32_t form : {TGA_FORM_RGBA, TGA_FORM_GREY_ALPHA}) {
        Source source(form, 6, 1, 3);
        for (int32_t x = 0; x < 6; ++x)
            source.picture.pixels[x * source.picture.channels + source.picture.channels - 1] = alphas[x];
        TgaSaveOptions options{};
        options.depth = 16;
        TgaBytes file{};
        TgaHostError error{};
        ASSERT_EQ(TgaHostSaveMemory(Host(), &source.picture, &options, &file, &error), TGA_HOST_OK) << error.message;
        ASSERT_EQ(file.size, uint64_t{TGA_HEADER_SIZE} + 6 * 2 + TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE);
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_EQ((file.data[18 + 2 * x + 1] & 0x80) != 0, alphas[x] >= 128)
                << "form " << form << ", alpha " << int(alphas[x]);
        TgaBytesFree(&file);
    }
    EXPECT_TRUE(NothingLeaked());
}

TEST(HostLibrary, TheDefaultDepthFollowsThePicture)
{
    Source grey(TGA_FORM_GREY, 2, 2, 1), indexed(TGA_FORM_INDEXED, 2, 2, 2, 4), rgb(TGA_FORM_RGB, 2, 2, 3),
        rgba(TGA_FORM_RGBA, 2, 2, 4), greyAlpha(TGA_FORM_GREY_ALPHA, 2, 2, 5);
    EXPECT_EQ(TgaDefaultDepth(&grey.picture), 8);
    EXPECT_EQ(TgaDefaultDepth(&indexed.picture), 8);
    EXPECT_EQ(TgaDefaultDepth(&rgb.picture), 24);
    EXPECT_EQ(TgaDefaultDepth(&rgba.picture), 32);
    EXPECT_EQ(TgaDefaultDepth(&greyAlpha.picture), 32);
    indexed.picture.palette[indexed.picture.pixels[0]][3] = 0; // a transparent entry in use
    EXPECT_EQ(TgaDefaultDepth(&indexed.picture), 32);
}

// ---------------------------------------------------------------- facts

Bytes ExtensionArea(const std::string& author, const uint16_t date[6], const std::string& software, uint16_t version,
                    char letter)
{
    Bytes area(495, 0);
    area[0] = 495 & 0xFF;
    area[1] = 495 >> 8;
    std::memcpy(area.data() + 2, author.data(), author.size());
    for (size_t i = 0; i < 6; ++i) {
        area[367 + 2 * i] = static_cast<uint8_t>(date[i] & 0xFF);
        area[368 + 2 * i] = static_cast<uint8_t>(date[i] >> 8);
    }
    std::memcpy(area.data() + 426, software.data(), software.size());
    area[467] = static_cast<uint8_t>(version & 0xFF);
    area[468] = static_cast<uint8_t>(version >> 8);
    area[469] = static_cast<uint8_t>(letter);
    return area;
}

Bytes Footer(uint32_t extension)
{
    Bytes footer(26, 0);
    for (size_t i = 0; i < 4; ++i)
        footer[i] = static_cast<uint8_t>(extension >> (8 * i));
    const char signature[] = "TRUEVISION-XFILE.";
    std::memcpy(footer.data() + 8, signature, sizeof signature);
    return footer;
}

TEST(HostLibrary, FactsTellTheIdFooterAndExtensionArea)
{
    TgaBuilder f = TrueColour(2, 1, 24);
    f.descriptor = 0x38; // top-right, 8 attribute bits
    f.xOrigin = 3;
    f.id = {'T', 'e', 's', 't', 0, 0};
    f.idLength = 6;
    f.pixels = Bytes(6, 1);
    Bytes file = f.Build();
    const uint16_t date[6] = {12, 24, 2026, 8, 5, 9};
    const Bytes area = ExtensionArea("A\x1b[2J \xe9", date, "Paint", 210, 'b');
    const auto extensionAt = static_cast<uint32_t>(file.size());
    file.insert(file.end(), area.begin(), area.end());
    const Bytes footer = Footer(extensionAt);
    file.insert(file.end(), footer.begin(), footer.end());

    TgaFileFacts facts{};
    TgaHostError error{};
    ASSERT_EQ(TgaHostInfoMemory(Host(), file.data(), file.size(), &facts, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(facts.xOrigin, 3);
    EXPECT_EQ(facts.attributeBits, 8);
    EXPECT_EQ(facts.rightToLeft, 1);
    EXPECT_EQ(facts.topToBottom, 1);
    EXPECT_EQ(facts.idLength, 6);
    EXPECT_EQ(facts.idIsText, 1);
    EXPECT_STREQ(facts.imageId, "Test");
    EXPECT_EQ(facts.fileSize, file.size());
    EXPECT_EQ(facts.hasFooter, 1);
    EXPECT_EQ(facts.extensionOffset, extensionAt);
    EXPECT_EQ(facts.hasExtension, 1);
    EXPECT_STREQ(facts.author, "A?[2J \xc3\xa9") << "no control character reaches a terminal; Latin-1 becomes UTF-8";
    EXPECT_STREQ(facts.date, "2026-12-24 08:05:09");
    EXPECT_STREQ(facts.software, "Paint 2.10b");

    char json[4096];
    const uint64_t length = TgaFileFactsToJson(&facts, "a\"b\xff.tga", json, sizeof json);
    ASSERT_LT(length, sizeof json);
    const std::string text = json;
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    for (const char* expected : {"\"file\": \"a\\\"b\xef\xbf\xbd.tga\"", "\"origin\": \"top-right\"",
                                 "\"image_id\": \"Test\"", "\"image_id_hex\": null", "\"tga2_footer\": true",
                                 "\"software\": \"Paint 2.10b\"", "\"format_id\": 4", "\"attribute_bits\": 8"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
    char lines[4096];
    TgaFileFactsToText(&facts, "x.tga", lines, sizeof lines);
    for (const char* expected : {"file: x.tga\nformat_id: 4 (TGA)\n", "\nimage_type: 2 (true-colour)\n",
                                 "\norigin: top-right\n", "\nauthor: A?[2J \xc3\xa9\n", "\nextension_area: yes\n"})
        EXPECT_NE(std::string(lines).find(expected), std::string::npos) << expected << " in " << lines;
    // Cut short, the text is still terminated, and the length says what was needed.
    char small[8];
    EXPECT_EQ(TgaFileFactsToJson(&facts, "x", small, sizeof small), TgaFileFactsToJson(&facts, "x", nullptr, 0));
    EXPECT_EQ(std::strlen(small), 7u);

    // A footer pointing past the file, or an ID that is not text.
    file.resize(file.size() - footer.size() - area.size());
    file[18 + 4] = 0x01;
    const Bytes outside = Footer(100000);
    file.insert(file.end(), outside.begin(), outside.end());
    ASSERT_EQ(TgaHostInfoMemory(Host(), file.data(), file.size(), &facts, &error), TGA_HOST_OK);
    EXPECT_EQ(facts.hasFooter, 1);
    EXPECT_EQ(facts.hasExtension, 0);
    EXPECT_EQ(facts.idIsText, 0);
    EXPECT_STREQ(facts.imageId, "546573740100");
    EXPECT_TRUE(NothingLeaked());
}

std::string OriginName(const TgaFileFacts& facts)
{
    return std::string(facts.topToBottom ? "top" : "bottom") + (facts.rightToLeft ? "-right" : "-left");
}

// The public corpus's reference facts, made by an independent parser.
TEST(HostLibrary, FactsAgreeWithTheCorpusReference)
{
    const std::filesystem::path corpus = TGA_CORPUS_DIR;
    if (!std::filesystem::exists(corpus / "tga"))
        GTEST_SKIP() << "no corpus at " << corpus;
    // The reference files are flat objects, one key a line: "key": value,
    auto value = [](const std::string& json, const std::string& key) {
        const std::string label = "\"" + key + "\": ";
        const size_t at = json.find(label);
        if (at == std::string::npos)
            return std::string();
        const size_t start = at + label.size();
        return json.substr(start, json.find_first_of(",}\n", start) - start);
    };
    size_t compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / "tga")) {
        TgaFileFacts facts{};
        if (TgaHostInfo(Host(), entry.path().c_str(), &facts, nullptr) != TGA_HOST_OK)
            continue;
        std::ifstream in(corpus / "ref" / (entry.path().stem().string() + ".json"));
        const std::string ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(value(ref, "tga2_footer"), facts.hasFooter ? "true" : "false") << name;
        EXPECT_EQ(value(ref, "attribute_bits"), std::to_string(facts.attributeBits)) << name;
        EXPECT_EQ(value(ref, "origin"), "\"" + OriginName(facts) + "\"") << name;
        EXPECT_EQ(value(ref, "file_bytes"), std::to_string(facts.fileSize)) << name;
        if (facts.hasFooter) {
            EXPECT_EQ(value(ref, "extension_offset"), std::to_string(facts.extensionOffset)) << name;
        }
        if (facts.idIsText) {
            EXPECT_EQ(value(ref, "image_id_text"), "\"" + std::string(facts.imageId) + "\"") << name;
        }
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}

// ---------------------------------------------------------------- threads

// Hosts load and save on worker threads: every thread, its own files, the same answers as
// one thread alone.
TEST(HostThreads, LoadAndSaveAtOnce)
{
    constexpr int kThreads = 8;
    std::vector<Bytes> files;
    std::vector<std::vector<Rgba>> expected;
    for (int i = 0; i < kThreads; ++i) {
        files.push_back(PictureFile(static_cast<uint8_t>((i % 4) * 0x10), i % 2 == 1, uint16_t(40 + i), 30).Build());
        Loaded loaded;
        LoadInto(loaded, files.back(), Options(TGA_LOAD_RGBA));
        expected.push_back(Colours(loaded.picture));
    }
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                Loaded loaded;
                LoadInto(loaded, files[static_cast<size_t>(i)], Options(TGA_LOAD_RGBA));
                failures[static_cast<size_t>(i)] += loaded.result != TGA_HOST_OK ||
                                                    Colours(loaded.picture) != expected[static_cast<size_t>(i)];
                TgaSaveOptions options{};
                options.depth = 32;
                options.rle = round % 2;
                const std::string path = TempPath("thread-" + std::to_string(i) + ".tga");
                failures[static_cast<size_t>(i)] += TgaHostSave(Host(), &loaded.picture, path.c_str(), &options,
                                                                nullptr) != TGA_HOST_OK;
                Loaded back;
                back.result = TgaHostLoad(Host(), path.c_str(), nullptr, &back.picture, &back.error);
                failures[static_cast<size_t>(i)] += back.result != TGA_HOST_OK ||
                                                    Colours(back.picture) != expected[static_cast<size_t>(i)];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_TRUE(NothingLeaked());
}

// One load in many parts at once, again and again, while other threads load the same file in
// one call: every picture the same. Large enough for storage of whole 2 MiB pages.
TEST(HostThreads, PartsOfOneLoadAtOnce)
{
    const Bytes file = PictureFile(0x00, false, 1024, 700).Build();
    const PictureRecord one = Record(file, Options(TGA_LOAD_RGBA), 1);
    ASSERT_EQ(one.result, TGA_HOST_OK) << one.message;
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round)
                failures[static_cast<size_t>(i)] += !(Record(file, Options(TGA_LOAD_RGBA), i == 0 ? 1 : 8) == one);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_TRUE(NothingLeaked());
}

} // namespace
