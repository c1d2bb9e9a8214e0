// PixbufModuleTest.cpp - the loader module as gdk-pixbuf programs meet it, through a module
// cache that lists it alone: its registration, loads through gdk_pixbuf_new_from_file and
// through a GdkPixbufLoader fed in chunks (pixels, signals and their timing), sizes asked for,
// truncated and refused files, saves with their options, the texts a file carries, saves into
// streams, a full disk and a large picture (in child processes of this program), and loads on
// several threads.
//
// The host library is the reference for decoded pixels here: the module must hand over what
// it decodes, unchanged. The decodes themselves are held to tgatool and to independent codecs
// by pixbuf_test.py.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#define GDK_PIXBUF_ENABLE_BACKEND // GdkPixbufFormat's fields, for the signature patterns
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <gmodule.h>
#include <gtest/gtest.h>

#include "PixbufSupport.h"
#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_pixbuf;
using tga_test::FactsOf;
using tga_test::Host;
using tga_test::TgaBuilder;
using tga_test::WithId;
using tga_test::WithPixels;

namespace tga_pixbuf {
void PrintTo(const Pixels& p, std::ostream* os)
{
    *os << p.width << " x " << p.height << " x " << p.channels << " (" << p.rows.size() << " bytes)";
}
} // namespace tga_pixbuf

namespace {

// ---- files and their reference pictures

// What the host library decodes `file` to, in the form the module asks for.
Pixels HostDecode(const Bytes& file)
{
    TgaLoadOptions options = TgaLoadOptionsDefault();
    options.form = TGA_LOAD_RGB_OR_RGBA;
    TgaPicture picture{};
    TgaHostError error{};
    Pixels p;
    if (TgaHostLoadMemory(Host(), file.data(), file.size(), &options, &picture, &error) != TGA_HOST_OK) {
        ADD_FAILURE() << "the host library refuses a file the test expects to load: " << error.message;
        return p;
    }
    p.width = picture.width;
    p.height = picture.height;
    p.channels = picture.channels;
    const auto rowBytes = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.channels);
    for (int32_t y = 0; y < picture.height; ++y) {
        const uint8_t* row = picture.pixels + static_cast<int64_t>(y) * picture.stride;
        p.rows.insert(p.rows.end(), row, row + rowBytes);
    }
    TgaPictureFree(&picture);
    return p;
}

// A picture saved by the host library: 8-bit saves from RGB pictures of few colours.
Bytes HostSave(int32_t width, int32_t height, int32_t form, const Bytes& pixels, int32_t depth, bool rle)
{
    TgaPicture picture{};
    picture.width = width;
    picture.height = height;
    picture.imageHeight = height;
    picture.form = form;
    picture.channels = TgaFormChannels(form);
    picture.stride = static_cast<int64_t>(width) * picture.channels;
    picture.pixels = const_cast<uint8_t*>(pixels.data());
    TgaSaveOptions options{};
    options.depth = depth;
    options.rle = rle ? 1 : 0;
    // The filter's bytes alone: a file cut anywhere is cut in its pixels.
    options.plain = 1;
    return tga_test::SaveToMemory(picture, options);
}

// Colours drawn from a small set, so that 8-bit saves and RLE runs both have work.
Bytes FewColours(int32_t width, int32_t height, int32_t channels, uint32_t seed)
{
    const Bytes noise = tga_test::PatternBytes(static_cast<size_t>(width) * static_cast<size_t>(height), seed);
    static const uint8_t palette[6][4] = {{250, 20, 30, 255}, {20, 200, 60, 128}, {30, 60, 220, 0},
                                          {240, 210, 20, 255}, {0, 0, 0, 255},    {255, 255, 255, 64}};
    Bytes out;
    for (size_t i = 0; i < noise.size(); ++i) {
        // runs of a colour as often as changes
        const uint8_t* c = palette[(noise[i] < 128 && i > 0 ? noise[i - 1] : noise[i]) % 6];
        out.insert(out.end(), c, c + channels);
    }
    return out;
}

Bytes Noise(int32_t width, int32_t height, int32_t channels, uint32_t seed)
{
    return tga_test::PatternBytes(static_cast<size_t>(width) * static_cast<size_t>(height) *
                                      static_cast<size_t>(channels),
                                  seed);
}

TgaBuilder WithDescriptor(TgaBuilder b, uint8_t descriptor)
{
    b.descriptor = descriptor;
    return b;
}

// Grey, RLE: a run, then raw pixels, crossing from the first row into the second.
Bytes GreyRle()
{
    TgaBuilder b = tga_test::Greyscale(5, 2, 8, true);
    b.pixels = {0x83, 0x40, 0x04, 1, 2, 3, 4, 5, 0x81, 0xF0};
    return b.Build();
}

struct FileCase {
    std::string name;
    Bytes file;
};

const std::vector<FileCase>& Files()
{
    static const std::vector<FileCase> files = [] {
        std::vector<FileCase> f;
        const Bytes few3 = FewColours(300, 21, 3, 7), few4 = FewColours(300, 21, 4, 8);
        f.push_back({"mapped_24_raw", WithPixels(tga_test::ColourMapped(7, 5, 256, 24), 1).Build()});
        f.push_back({"mapped_rle", HostSave(300, 21, TGA_FORM_RGB, few3, 8, true)});
        f.push_back({"true_24_raw_bottom_left", WithPixels(tga_test::TrueColour(9, 4, 24), 2).Build()});
        f.push_back({"true_24_raw_top_right", WithDescriptor(WithPixels(tga_test::TrueColour(9, 4, 24), 3), 0x30).Build()});
        f.push_back({"true_32_rle_wide", HostSave(300, 21, TGA_FORM_RGBA, few4, 32, true)});
        f.push_back({"true_16_rle", HostSave(300, 21, TGA_FORM_RGB, few3, 16, true)});
        f.push_back({"true_15_raw", WithPixels(tga_test::TrueColour(6, 3, 15), 4).Build()});
        f.push_back({"grey_8_rle", GreyRle()});
        f.push_back({"grey_16_raw_alpha", WithPixels(tga_test::Greyscale(4, 4, 16), 5).Build()});
        return f;
    }();
    return files;
}

const FileCase& FileNamed(const std::string& name)
{
    for (const FileCase& f : Files())
        if (f.name == name)
            return f;
    throw std::invalid_argument("no test file " + name);
}

bool IsRle(const Bytes& file)
{
    return file.size() > TGA_IMAGE_TYPE_AT && TgaIsRleType(file[TGA_IMAGE_TYPE_AT]);
}

// The bytes written up to the end of the write that brings byte `at` (counted from 1) of a file
// of `size` bytes fed in chunks of `chunk` (0: whole).
int64_t WriteEnd(size_t size, size_t chunk, size_t at)
{
    const size_t step = chunk == 0 ? size : chunk;
    return static_cast<int64_t>(std::min(size, (at + step - 1) / step * step));
}

// Rows [y, y + count) of a picture.
Bytes RowsOf(const Pixels& p, int y, int count)
{
    const auto rowBytes = static_cast<size_t>(p.width) * static_cast<size_t>(p.channels);
    if (y < 0 || count < 0 || y + count > p.height)
        return {};
    const auto start = p.rows.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * rowBytes);
    return Bytes(start, start + static_cast<std::ptrdiff_t>(static_cast<size_t>(count) * rowBytes));
}

bool IsOurError(const Outcome& o)
{
    return o.Failed() && o.domain == GDK_PIXBUF_ERROR;
}

std::string TempTga(const std::string& name, const Bytes& bytes)
{
    return tga_test::WriteTempFile(name + ".tga", bytes);
}

// ---- registration

GdkPixbufFormat* OurFormat()
{
    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat* ours = nullptr;
    for (GSList* f = formats; f != nullptr; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        if (std::strcmp(format->name, kFormat) == 0)
            ours = format;
    }
    g_slist_free(formats);
    return ours;
}

std::set<std::string> Strings(gchar** list)
{
    std::set<std::string> out;
    for (gchar** s = list; s != nullptr && *s != nullptr; ++s)
        out.insert(*s);
    g_strfreev(list);
    return out;
}

TEST(PixbufFormat, IsRegisteredUnderItsOwnNameAndTheSystemsTgaLoaderIsNot)
{
    GSList* formats = gdk_pixbuf_get_formats();
    std::set<std::string> names;
    for (GSList* f = formats; f != nullptr; f = f->next)
        names.insert(static_cast<GdkPixbufFormat*>(f->data)->name);
    g_slist_free(formats);
    EXPECT_EQ(names.count(kFormat), 1u);
    EXPECT_EQ(names.count("tga"), 0u) << "the module cache must not list gdk-pixbuf's own TGA loader";

    GdkPixbufFormat* ours = OurFormat();
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(Strings(gdk_pixbuf_format_get_mime_types(ours)), std::set<std::string>{"image/x-tga"});
    EXPECT_EQ(Strings(gdk_pixbuf_format_get_extensions(ours)),
              (std::set<std::string>{"tga", "targa", "tpic", "icb", "vda", "vst"}));
    EXPECT_TRUE(gdk_pixbuf_format_is_writable(ours));
    EXPECT_FALSE(gdk_pixbuf_format_is_disabled(ours));
    char* licence = gdk_pixbuf_format_get_license(ours);
    EXPECT_STREQ(licence, "MIT");
    g_free(licence);
    EXPECT_FALSE(gdk_pixbuf_format_is_scalable(ours));
    for (const char* key : {"compression", "depth"})
        EXPECT_TRUE(gdk_pixbuf_format_is_save_option_supported(ours, key)) << key;
    for (const char* key : {"quality", "x-dpi", "icc-profile", "Compression", ""})
        EXPECT_FALSE(gdk_pixbuf_format_is_save_option_supported(ours, key)) << key;
}

// gdk-pixbuf's pattern rules: ' ' the byte must equal the prefix's, '!' must differ, 'x'
// anything, 'z' zero, 'n' not zero.
bool Matches(const GdkPixbufModulePattern& pattern, const Bytes& header)
{
    const size_t length = std::strlen(pattern.prefix);
    for (size_t i = 0; i < length; ++i) {
        const char mask = pattern.mask != nullptr ? pattern.mask[i] : ' ';
        const auto expected = static_cast<uint8_t>(pattern.prefix[i]);
        if (i >= header.size())
            return false;
        const uint8_t byte = header[i];
        const bool ok = mask == ' '   ? byte == expected
                        : mask == '!' ? byte != expected
                        : mask == 'x' ? true
                        : mask == 'z' ? byte == 0
                        : mask == 'n' ? byte != 0
                                      : false;
        if (!ok)
            return false;
    }
    return true;
}

int BestRelevance(const Bytes& header)
{
    GdkPixbufFormat* ours = OurFormat();
    int best = 0;
    for (const GdkPixbufModulePattern* p = ours->signature; p->prefix != nullptr; ++p)
        if (Matches(*p, header))
            best = std::max(best, p->relevance);
    return best;
}

TEST(PixbufFormat, SignatureRecognisesTheSixImageTypesAndNotOtherFormats)
{
    ASSERT_NE(OurFormat(), nullptr);
    const struct {
        const char* name;
        TgaBuilder file;
    } tgas[] = {
        {"type 1", tga_test::ColourMapped(2, 2, 4, 24)},
        {"type 9", tga_test::ColourMapped(2, 2, 4, 24, true)},
        {"type 2", tga_test::TrueColour(2, 2, 24)},
        {"type 10", tga_test::TrueColour(2, 2, 32, true)},
        {"type 3", tga_test::Greyscale(2, 2)},
        {"type 11", tga_test::Greyscale(2, 2, 8, true)},
    };
    for (const auto& t : tgas) {
        for (const uint8_t idLength : {uint8_t{0}, uint8_t{17}}) {
            TgaBuilder b = t.file;
            b.idLength = idLength;
            EXPECT_GT(BestRelevance(b.Header()), 0) << t.name << ", image ID of " << int{idLength} << " bytes";
        }
        if (t.file.imageType != 1 && t.file.imageType != 9) {
            TgaBuilder b = t.file; // true colour and grey files may carry a colour map they do not use
            b.colourMapType = 1;
            EXPECT_GT(BestRelevance(b.Header()), 0) << t.name << " with a colour map";
        }
    }
    const struct {
        const char* name;
        Bytes header;
    } others[] = {
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
        {"GIF", {'G', 'I', 'F', '8', '9', 'a'}},
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}},
        {"BMP", {'B', 'M', 0x36, 0, 0, 0}},
        {"TGA type 4", tga_test::TrueColour(2, 2, 24).Header()},
        {"colour map type 2", [] {
             TgaBuilder b = tga_test::TrueColour(2, 2, 24);
             b.colourMapType = 2;
             return b.Header();
         }()},
    };
    for (const auto& o : others) {
        Bytes header = o.header;
        if (std::string(o.name) == "TGA type 4")
            header[2] = 4;
        EXPECT_EQ(BestRelevance(header), 0) << o.name;
    }
}

// ---- loading

struct ChunkCase {
    size_t file;  // index into Files()
    size_t chunk; // 0: whole
    std::string name;
};

void PrintTo(const ChunkCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<ChunkCase> ChunkCases()
{
    std::vector<ChunkCase> cases;
    for (size_t i = 0; i < Files().size(); ++i)
        for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}})
            cases.push_back({i, chunk, Files()[i].name + "_" + (chunk ? "chunks_of_" + std::to_string(chunk) : "whole")});
    return cases;
}

class PixbufLoading : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PixbufLoading, GivesTheHostLibrarysPictureWithSignalsInOrder)
{
    const FileCase& f = Files()[GetParam().file];
    const size_t chunk = GetParam().chunk;
    const Pixels expected = HostDecode(f.file);
    Signals s;
    const Outcome o = LoadThroughLoader(f.file, Feed{chunk, -1, -1}, &s);
    ASSERT_FALSE(o.Failed()) << o.message;
    EXPECT_EQ(*o.pixels, expected);

    EXPECT_EQ(s.sizePrepared, 1);
    EXPECT_EQ(s.sizeWidth, expected.width);
    EXPECT_EQ(s.sizeHeight, expected.height);
    // Told during the write that completed the header, whatever kind of TGA it is.
    EXPECT_EQ(s.bytesAtSize, WriteEnd(f.file.size(), chunk, TGA_HEADER_SIZE));
    EXPECT_EQ(s.areaPrepared, 1);
    // Every row is reported once, holding then the pixels it ends with.
    std::vector<int> reported(static_cast<size_t>(expected.height));
    for (const Area& a : s.areas) {
        EXPECT_EQ(a.x, 0);
        EXPECT_EQ(a.width, expected.width);
        EXPECT_EQ(a.rows, RowsOf(expected, a.y, a.height)) << "rows " << a.y << " to " << a.y + a.height;
        for (int y = a.y; y < a.y + a.height && y >= 0 && y < expected.height; ++y)
            ++reported[static_cast<size_t>(y)];
    }
    EXPECT_EQ(reported, std::vector<int>(static_cast<size_t>(expected.height), 1));
    ASSERT_FALSE(s.areas.empty());
    if (IsRle(f.file) || TgaHeaderSettlesForm(f.file.data()) == 0) {
        EXPECT_EQ(s.areas.size(), 1u);
        EXPECT_EQ(s.areas.front().bytesWritten, -1)
            << "an RLE file, and one whose alpha its end decides, is decoded when the loader closes";
    } else {
        EXPECT_NE(s.areas.back().bytesWritten, -1) << "the rows of an uncompressed file are placed as they come";
    }
    EXPECT_EQ(s.order.front(), "size");
    const auto prepared = std::find(s.order.begin(), s.order.end(), "prepared");
    const auto updated = std::find(s.order.begin(), s.order.end(), "updated");
    EXPECT_TRUE(prepared < updated && updated < s.order.end());
    EXPECT_EQ(s.order.back(), "closed");
}

INSTANTIATE_TEST_SUITE_P(Files, PixbufLoading, ::testing::ValuesIn(ChunkCases()), tga_test::NameOfCase<ChunkCase>);

// ---- uncompressed files shown as they arrive

// Layouts that move the pixel data (an image ID, a colour map read or only passed over, a map
// that only its length announces) and every size of stored pixel.
std::vector<std::pair<std::string, TgaBuilder>> UncompressedLayouts()
{
    TgaBuilder unusedMap = WithPixels(tga_test::TrueColour(6, 4, 32), 42);
    unusedMap.descriptor = 8; // eight attribute bits: alpha
    unusedMap.colourMapType = 1;
    unusedMap.colourMapLength = 3;
    unusedMap.entrySize = 24;
    unusedMap.colourMap = tga_test::PatternBytes(9, 43);
    TgaBuilder announcedMap = WithPixels(tga_test::ColourMapped(5, 3, 4, 24), 44);
    announcedMap.colourMapType = 0;
    return {
        {"true_24_with_id", WithId(WithPixels(tga_test::TrueColour(9, 5, 24), 41), 5)},
        {"true_32_with_unused_map", unusedMap},
        {"mapped_8_with_id", WithId(WithPixels(tga_test::ColourMapped(7, 5, 16, 32), 45), 3)},
        {"mapped_8_map_by_length", announcedMap},
        {"true_15", WithPixels(tga_test::TrueColour(6, 3, 15), 46)},
        {"grey_16_alpha", WithPixels(tga_test::Greyscale(4, 4, 16), 47)},
        {"true_24_rows_longer_than_a_chunk", WithPixels(tga_test::TrueColour(1500, 3, 24), 48)},
        {"grey_8", WithPixels(tga_test::Greyscale(5, 6, 8), 49)},
    };
}

struct ProgressiveCase {
    std::string name;
    TgaBuilder file;
    size_t chunk; // 0: whole
};

void PrintTo(const ProgressiveCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<ProgressiveCase> ProgressiveCases()
{
    const struct {
        const char* name;
        uint8_t bits;
    } origins[] = {{"bottom_left", 0},
                   {"bottom_right", TGA_DESCRIPTOR_RIGHT_TO_LEFT},
                   {"top_left", TGA_DESCRIPTOR_TOP_TO_BOTTOM},
                   {"top_right", TGA_DESCRIPTOR_RIGHT_TO_LEFT | TGA_DESCRIPTOR_TOP_TO_BOTTOM}};
    std::vector<ProgressiveCase> cases;
    for (const auto& [layout, file] : UncompressedLayouts())
        for (const auto& origin : origins)
            for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
                TgaBuilder b = file;
                b.descriptor = static_cast<uint8_t>((b.descriptor & ~TGA_DESCRIPTOR_ORIGIN_BITS) | origin.bits);
                cases.push_back({layout + "_" + origin.name + "_" + (chunk ? "chunks_of_" + std::to_string(chunk) : "whole"),
                                 b, chunk});
            }
    return cases;
}

class PixbufProgressive : public ::testing::TestWithParam<ProgressiveCase> {};

// The areas an uncompressed file is reported in: every write that completes rows reports them,
// from the end of the picture the file starts at, with the pixels they end with.
std::vector<Area> ExpectedAreas(const TgaBuilder& b, size_t fileSize, size_t chunk, const Pixels& picture)
{
    const uint64_t pixelsAt = TGA_HEADER_SIZE + b.id.size() + b.colourMap.size();
    const uint64_t rowBytes = uint64_t{b.width} * ((b.pixelDepth + 7u) / 8u);
    const bool topFirst = (b.descriptor & TGA_DESCRIPTOR_TOP_TO_BOTTOM) != 0;
    const size_t step = chunk == 0 ? fileSize : chunk;
    std::vector<Area> areas;
    int done = 0;
    for (size_t end = std::min(step, fileSize);; end = std::min(end + step, fileSize)) {
        const int complete = end < pixelsAt ? 0 : static_cast<int>(std::min<uint64_t>(b.height, (end - pixelsAt) / rowBytes));
        if (complete > done) {
            const int y = topFirst ? done : b.height - complete;
            areas.push_back({0, y, b.width, complete - done, static_cast<int64_t>(end), RowsOf(picture, y, complete - done)});
            done = complete;
        }
        if (end == fileSize)
            break;
    }
    return areas;
}

TEST_P(PixbufProgressive, ReportsEachBandOfRowsAsItsBytesArrive)
{
    const ProgressiveCase& c = GetParam();
    const Bytes file = c.file.Build();
    const Pixels expected = HostDecode(file);
    Signals s;
    const Outcome o = LoadThroughLoader(file, Feed{c.chunk}, &s);
    ASSERT_FALSE(o.Failed()) << o.message;
    EXPECT_EQ(*o.pixels, expected);

    EXPECT_EQ(s.bytesAtSize, WriteEnd(file.size(), c.chunk, TGA_HEADER_SIZE));
    EXPECT_EQ(s.areaPrepared, 1);
    if (TgaHeaderSettlesForm(file.data()) == 0) {
        // Pixels or colour-map entries that may carry alpha: whether they do, the file's end
        // (its extension area) or all of its pixels tell, so the picture comes whole at close.
        EXPECT_EQ(s.bytesAtPrepared, -1);
        ASSERT_EQ(s.areas.size(), 1u);
        const Area& whole = s.areas[0];
        EXPECT_EQ(std::tie(whole.x, whole.y, whole.width, whole.height),
                  std::make_tuple(0, 0, expected.width, expected.height));
        EXPECT_EQ(s.areas[0].bytesWritten, -1);
        return;
    }
    // Prepared in the write that brings the last byte before the pixels.
    const size_t pixelsAt = TGA_HEADER_SIZE + c.file.id.size() + c.file.colourMap.size();
    EXPECT_EQ(s.bytesAtPrepared, WriteEnd(file.size(), c.chunk, pixelsAt + 1 > file.size() ? file.size() : pixelsAt));
    const std::vector<Area> areas = ExpectedAreas(c.file, file.size(), c.chunk, expected);
    ASSERT_EQ(s.areas.size(), areas.size());
    for (size_t i = 0; i < areas.size(); ++i) {
        const Area& got = s.areas[i];
        const Area& want = areas[i];
        EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height, got.bytesWritten),
                  std::tie(want.x, want.y, want.width, want.height, want.bytesWritten))
            << "area " << i << ": " << got.x << ", " << got.y << ", " << got.width << " x " << got.height
            << " after " << got.bytesWritten << " bytes; expected " << want.x << ", " << want.y << ", " << want.width
            << " x " << want.height << " after " << want.bytesWritten;
        EXPECT_EQ(got.rows, want.rows) << "area " << i;
    }
    EXPECT_EQ(s.order.front(), "size");
    EXPECT_EQ(s.order[1], "prepared");
    EXPECT_EQ(s.order.back(), "closed");
}

INSTANTIATE_TEST_SUITE_P(Layouts, PixbufProgressive, ::testing::ValuesIn(ProgressiveCases()),
                         tga_test::NameOfCase<ProgressiveCase>);

TEST(PixbufFromFile, PicksOurModuleByNameAndGivesTheSamePicture)
{
    for (const FileCase& f : Files()) {
        // gdk-pixbuf picks a module by MIME type, and the shared MIME database takes a type 2
        // header with no colour map and 15-bit pixels (00 00 02 00 ...) for a Windows cursor,
        // whatever the file's name: such a file never reaches a TGA module this way.
        if (f.name == "true_15_raw")
            continue;
        // The extensions the shared MIME database knows as image/x-tga; gdk-pixbuf picks modules by MIME type.
        for (const char* extension : {".tga", ".icb", ".vda", ".vst"}) {
            const std::string path = tga_test::WriteTempFile(f.name + extension, f.file);
            const Outcome o = LoadFromFile(path);
            ASSERT_FALSE(o.Failed()) << path << ": " << o.message;
            EXPECT_EQ(*o.pixels, HostDecode(f.file)) << path;
        }
    }
}

TEST(PixbufFromFile, FileInfoGivesOurFormatAndTheSizeFromTheHeader)
{
    const FileCase& f = FileNamed("true_32_rle_wide");
    const std::string path = TempTga("info", f.file);
    int width = 0, height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format->name, kFormat);
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 21);
}

TEST(PixbufSizes, AnAskedSizeIsScaledToByTheLoader)
{
    const FileCase& f = FileNamed("true_32_rle_wide"); // 300 x 21
    Signals s;
    const Outcome o = LoadThroughLoader(f.file, Feed{4096, 150, 7}, &s);
    ASSERT_FALSE(o.Failed()) << o.message;
    EXPECT_EQ(o.pixels->width, 150);
    EXPECT_EQ(o.pixels->height, 7);

    const std::string path = TempTga("scale", f.file);
    GError* error = nullptr;
    GdkPixbuf* scaled = gdk_pixbuf_new_from_file_at_scale(path.c_str(), 60, 60, TRUE, &error);
    ASSERT_NE(scaled, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(scaled), 60);
    EXPECT_LE(gdk_pixbuf_get_height(scaled), 5);
    g_object_unref(scaled);
}

TEST(PixbufSizes, ASizeOfZeroStopsTheLoadWithAnError)
{
    const struct {
        int width, height;
        const char* words;
    } asked[] = {{0, 0, "asked for a size of 0 x 0"}, {0, 4, "asked for a size of 0 x 4"},
                 {9, 0, "asked for a size of 9 x 0"}};
    for (const auto& a : asked)
        for (const size_t chunk : {size_t{1}, size_t{0}}) {
            Signals s;
            const Outcome o = LoadThroughLoader(FileNamed("true_24_raw_bottom_left").file, Feed{chunk, a.width, a.height},
                                                &s);
            ASSERT_TRUE(IsOurError(o)) << a.width << " x " << a.height << ": " << o.message;
            EXPECT_NE(o.message.find(a.words), std::string::npos) << o.message;
            EXPECT_EQ(s.areaPrepared, 0);
        }
}

// ---- streams judged and bounded by their header

// More than any stream here may take: a loader that gathered it all would hold it all.
constexpr uint64_t kEndless = uint64_t{256} << 20;

Source Repeating(Bytes pattern)
{
    return [pattern](uint64_t at, uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i)
            out[i] = pattern[(at + i) % pattern.size()];
    };
}

Source HeaderThenZeros(Bytes header)
{
    return [header](uint64_t at, uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i)
            out[i] = at + i < header.size() ? header[at + i] : 0;
    };
}

Bytes Take(const Source& source, size_t count)
{
    Bytes bytes(count);
    source(0, bytes.data(), count);
    return bytes;
}

// The module's whole-file load (what gdk_pixbuf_new_from_file calls), as gdk-pixbuf finds it.
GdkPixbufModule ModuleVtable()
{
    static GdkPixbufModule vtable = [] {
        GdkPixbufModule filled{};
        GModule* module = g_module_open(TGA_PIXBUF_MODULE, G_MODULE_BIND_LOCAL);
        gpointer fill = nullptr;
        if (module == nullptr || !g_module_symbol(module, "fill_vtable", &fill)) {
            ADD_FAILURE() << "cannot open the module: " << g_module_error();
            return filled;
        }
        reinterpret_cast<void (*)(GdkPixbufModule*)>(fill)(&filled);
        // As gdk-pixbuf does, the module stays: it keeps the host library it opened for the process.
        g_module_make_resident(module);
        return filled;
    }();
    return vtable;
}

// The whole-file load of a stream over `bytes` (which has no descriptor), and how far it read.
Outcome LoadOpenStream(const Bytes& bytes, long* readTo = nullptr)
{
    Outcome o;
    const GdkPixbufModule vtable = ModuleVtable();
    if (vtable.load == nullptr) {
        o.message = "the module has no whole-file load";
        return o;
    }
    Bytes copy = bytes;
    FILE* stream = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    GError* error = nullptr;
    GdkPixbuf* pixbuf = stream != nullptr ? vtable.load(stream, &error) : nullptr;
    if (readTo != nullptr)
        *readTo = stream != nullptr ? std::ftell(stream) : -1;
    if (stream != nullptr)
        std::fclose(stream);
    if (pixbuf != nullptr) {
        o.pixels = PixelsOf(pixbuf);
        g_object_unref(pixbuf);
    } else if (error != nullptr) {
        o.domain = error->domain;
        o.code = error->code;
        o.message = error->message;
        g_error_free(error);
    }
    return o;
}

// gdk_pixbuf_new_from_file hands the module an open FILE; one that is not a regular file read
// from its start (here a stream over memory, which has no descriptor) is read by the module.
TEST(PixbufWholeFileLoad, AStreamWithoutADescriptorIsReadThrough)
{
    for (const FileCase& f : Files()) {
        const Outcome o = LoadOpenStream(f.file);
        ASSERT_FALSE(o.Failed()) << f.name << ": " << o.message;
        EXPECT_EQ(*o.pixels, HostDecode(f.file)) << f.name;
        const Outcome cut = LoadOpenStream(Bytes(f.file.begin(), f.file.end() - 1));
        ASSERT_TRUE(IsOurError(cut)) << f.name;
        EXPECT_NE(cut.message.find("(STATUS_READ_FAILED -7)"), std::string::npos) << cut.message;
    }
    // A picture larger than the module's read block arrives in several reads.
    const Bytes large = WithPixels(tga_test::TrueColour(200, 150, 24), 31).Build();
    ASSERT_GT(large.size(), 65536u);
    const Outcome o = LoadOpenStream(large);
    ASSERT_FALSE(o.Failed()) << o.message;
    EXPECT_EQ(*o.pixels, HostDecode(large));
}

// Such a stream is judged by its header and bounded by it as a loader's bytes are: read in
// blocks of 64 KiB, it is given up within a block of the header's end, or of the bound.
TEST(PixbufWholeFileLoad, AStreamIsRefusedAtItsHeaderAndStoppedAtItsBound)
{
    constexpr long kBlock = 65536;
    long readTo = 0;
    const Outcome junk = LoadOpenStream(Take(Repeating({'y', '\n'}), 4 << 20), &readTo);
    ASSERT_TRUE(IsOurError(junk)) << junk.message;
    EXPECT_NE(junk.message.find("(STATUS_BAD_FORMAT -9)"), std::string::npos) << junk.message;
    EXPECT_LE(readTo, kBlock);

    const Bytes header = tga_test::TrueColour(500, 400, 24).Header();
    const uint64_t bound = TgaInputBoundOfHeader(header.data());
    const Outcome zeros = LoadOpenStream(Take(HeaderThenZeros(header), 16 << 20), &readTo);
    ASSERT_TRUE(IsOurError(zeros)) << zeros.message;
    EXPECT_NE(zeros.message.find("runs on past " + std::to_string(bound) + " bytes"), std::string::npos)
        << zeros.message;
    EXPECT_LE(static_cast<uint64_t>(readTo), bound + kBlock);
}

struct NotTga {
    std::string name;
    Bytes pattern;
};

void PrintTo(const NotTga& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufEndlessNonTga : public ::testing::TestWithParam<NotTga> {};

TEST_P(PixbufEndlessNonTga, IsRefusedByTheWriteThatBringsTheHeadersLastByte)
{
    const Source stream = Repeating(GetParam().pattern);
    // What a load of the whole stream would say: the header alone decides it.
    TgaLoadOptions options = TgaLoadOptionsDefault();
    options.form = TGA_LOAD_RGB_OR_RGBA;
    TgaPicture picture{};
    TgaHostError refusal{};
    const Bytes start = Take(stream, 65536);
    ASSERT_NE(TgaHostLoadMemory(Host(), start.data(), start.size(), &options, &picture, &refusal), TGA_HOST_OK);
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
        Signals s;
        const Outcome o = LoadThroughLoader(stream, kEndless, Feed{chunk}, &s);
        ASSERT_TRUE(IsOurError(o)) << o.message;
        EXPECT_EQ(o.code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE) << o.message;
        EXPECT_EQ(o.message, std::string("Cannot read the TGA image: ") + refusal.message);
        EXPECT_NE(o.message.find("(STATUS_BAD_FORMAT -9)"), std::string::npos) << o.message;
        EXPECT_EQ(s.bytesAtFailure, WriteEnd(kEndless, chunk, TGA_HEADER_SIZE)) << "chunks of " << chunk;
        EXPECT_EQ(s.sizePrepared, 0);
        EXPECT_EQ(s.areaPrepared, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PixbufEndlessNonTga,
    ::testing::Values(NotTga{"yes", {'y', '\n'}}, NotTga{"zeros", {0}},
                      NotTga{"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
                      NotTga{"html", Bytes{'<', '!', 'D', 'O', 'C', 'T', 'Y', 'P', 'E', ' ', 'h', 't', 'm', 'l', '>', '\n'}},
                      NotTga{"colour_map_type_2", [] {
                                 TgaBuilder b = tga_test::TrueColour(4, 4, 24);
                                 b.colourMapType = 2;
                                 return b.Header();
                             }()}),
    tga_test::NameOfCase<NotTga>);

// The resident set's peak since the last reset, and the reset, which makes the peak the
// resident set of now.
int64_t PeakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

bool ResetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

struct BoundCase {
    std::string name;
    TgaBuilder header;
    uint64_t encodedPixels; // what the zeros that follow the header make of its pixels
};

void PrintTo(const BoundCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufStreamBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(PixbufStreamBound, AHeaderThenEndlessZerosStopsWhereTheHeaderSaysTheFileEnds)
{
    const BoundCase& c = GetParam();
    const Bytes header = c.header.Header();
    const uint64_t implied = TGA_HEADER_SIZE + c.encodedPixels;
    const uint64_t bound = TgaInputBoundOfHeader(header.data());
    // Room for what TGA 2.0 files end with, and not much more.
    const uint64_t pixelBytes = (c.header.pixelDepth + 7u) / 8u;
    EXPECT_GE(bound, implied + TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE + TGA_POSTAGE_STAMP_SIDES_SIZE +
                         uint64_t{TGA_POSTAGE_STAMP_MAX_SIDE} * TGA_POSTAGE_STAMP_MAX_SIDE * pixelBytes);
    EXPECT_LE(bound, implied + (uint64_t{1} << 20));

    const size_t chunk = 65536;
    ASSERT_TRUE(ResetPeakResident()) << "cannot reset the peak resident set through /proc/self/clear_refs";
    const int64_t before = PeakResidentBytes();
    Signals s;
    const Outcome o = LoadThroughLoader(HeaderThenZeros(header), kEndless, Feed{chunk}, &s);
    const int64_t grown = PeakResidentBytes() - before;
    RecordProperty("peak_resident_growth_bytes", std::to_string(grown));
    RecordProperty("bytes_given_before_the_refusal", std::to_string(s.bytesAtFailure));

    ASSERT_TRUE(IsOurError(o)) << o.message;
    EXPECT_EQ(o.code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
    EXPECT_NE(o.message.find("runs on past " + std::to_string(bound) + " bytes"), std::string::npos) << o.message;
    // The write that took the input past the bound is the one refused.
    EXPECT_GT(static_cast<uint64_t>(s.bytesAtFailure), bound);
    EXPECT_LE(static_cast<uint64_t>(s.bytesAtFailure) - chunk, bound);
    EXPECT_EQ(s.sizePrepared, 1);
    if (!TgaIsRleType(c.header.imageType) && TgaHeaderSettlesForm(header.data()) != 0) {
        int rows = 0;
        for (const Area& a : s.areas)
            rows += a.height;
        EXPECT_EQ(rows, c.header.height) << "every row is shown before the stream runs past the file";
    }
    // The input held, the picture and its bands: a few times the file, not the stream. (The
    // sanitizers' builds keep freed blocks aside for a while, hence the room.)
    const uint64_t picture = uint64_t{c.header.width} * c.header.height * 4;
    EXPECT_LT(grown, static_cast<int64_t>(bound + picture + (uint64_t{32} << 20)))
        << "the peak resident set grew by " << grown << " bytes for a file of at most " << bound;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, PixbufStreamBound,
    ::testing::Values(BoundCase{"raw_24_1000x1000", tga_test::TrueColour(1000, 1000, 24), 3000000},
                      BoundCase{"raw_32_1000x1000", tga_test::TrueColour(1000, 1000, 32), 4000000},
                      // zeros are packets of one raw pixel each
                      BoundCase{"rle_24_1000x1000", tga_test::TrueColour(1000, 1000, 24, true), 4000000}),
    tga_test::NameOfCase<BoundCase>);

// ---- failures

struct TruncationCase {
    std::string name;
    Bytes file;
};

void PrintTo(const TruncationCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufTruncation : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(PixbufTruncation, EveryShorterPrefixFailsWithTheFiltersStatus)
{
    const Bytes& file = GetParam().file;
    ASSERT_FALSE(LoadThroughLoader(file, Feed{}).Failed()) << "the whole file must load";
    for (size_t length = 0; length < file.size(); ++length) {
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
        const Outcome o = LoadThroughLoader(prefix, Feed{length % 3 == 0 ? size_t{1} : size_t{0}});
        ASSERT_TRUE(IsOurError(o)) << length << " bytes: " << o.message;
        EXPECT_EQ(o.code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE) << length << " bytes: " << o.message;
        EXPECT_EQ(o.message.rfind("Cannot read the TGA image: ", 0), 0u) << o.message;
        if (length > 0) {
            EXPECT_NE(o.message.find("(STATUS_"), std::string::npos) << length << " bytes: " << o.message;
        }
    }
    const Outcome fromFile =
        LoadFromFile(TempTga(GetParam().name + "-cut", Bytes(file.begin(), file.end() - 1)));
    ASSERT_TRUE(IsOurError(fromFile));
    EXPECT_NE(fromFile.message.find("(STATUS_READ_FAILED -7)"), std::string::npos) << fromFile.message;
}

INSTANTIATE_TEST_SUITE_P(
    Files, PixbufTruncation,
    ::testing::Values(TruncationCase{"raw_24", HostSave(9, 4, TGA_FORM_RGB, Noise(9, 4, 3, 11), 24, false)},
                      TruncationCase{"rle_32", HostSave(9, 4, TGA_FORM_RGBA, FewColours(9, 4, 4, 12), 32, true)},
                      TruncationCase{"mapped_rle_8", HostSave(9, 4, TGA_FORM_RGB, FewColours(9, 4, 3, 13), 8, true)},
                      TruncationCase{"grey_rle", GreyRle()}),
    tga_test::NameOfCase<TruncationCase>);

struct RefusalCase {
    std::string name;
    Bytes file;
    GdkPixbufError code;
    std::string words; // in the message
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PixbufRefusal, FailsWithAFittingCodeAndTheReason)
{
    const RefusalCase& c = GetParam();
    for (const size_t chunk : {size_t{1}, size_t{0}}) {
        Signals s;
        const Outcome o = LoadThroughLoader(c.file, Feed{chunk}, &s);
        ASSERT_TRUE(IsOurError(o)) << o.message;
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_NE(o.message.find(c.words), std::string::npos) << o.message;
        EXPECT_EQ(s.areaPrepared, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PixbufRefusal,
    ::testing::Values(
        RefusalCase{"not_a_tga", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                  0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0},
                    GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "(STATUS_BAD_FORMAT -9)"},
        RefusalCase{"empty", {}, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "no bytes were given"},
        // The filter reads a picture with no columns; a pixbuf cannot be empty.
        RefusalCase{"zero_width", tga_test::TrueColour(0, 3, 24).Build(), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "no pixels (0 x 3)"},
        // A header that claims 16 GiB of pixels is refused before anything is reserved.
        RefusalCase{"past_the_storage_limit", tga_test::TrueColour(65535, 65535, 32).Header(),
                    GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "limit"},
        RefusalCase{"grey_of_32_bits", WithPixels(tga_test::Greyscale(2, 2, 32), 1).Build(),
                    GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "32-bit grey"}),
    tga_test::NameOfCase<RefusalCase>);

// ---- saving

GdkPixbuf* PixbufOf(int width, int height, int channels, const Bytes& pixels)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, channels == 4, 8, width, height);
    const auto rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8* base = gdk_pixbuf_get_pixels(pixbuf);
    // The padding at the end of each row is filled with what no row holds.
    std::memset(base, 0xA5, static_cast<size_t>(stride) * static_cast<size_t>(height - 1) + rowBytes);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
        std::memcpy(base + y * static_cast<size_t>(stride), pixels.data() + y * rowBytes, rowBytes);
    return pixbuf;
}

struct Saved {
    bool ok = false;
    Bytes bytes;
    GQuark domain = 0;
    int code = 0;
    std::string message;
};

Saved SaveToBuffer(GdkPixbuf* pixbuf, const std::vector<std::string>& options)
{
    SaveOptions given(options);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    Saved s;
    s.ok = gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, kFormat, given.keys.data(), given.values.data(), &error);
    if (s.ok) {
        s.bytes.assign(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + size);
        g_free(buffer);
    } else if (error != nullptr) {
        s.domain = error->domain;
        s.code = error->code;
        s.message = error->message;
        g_error_free(error);
    }
    return s;
}

// The top five bits of a channel, widened again as the host library widens them.
uint8_t FiveBits(uint8_t v)
{
    const unsigned five = v >> 3u;
    return static_cast<uint8_t>((five << 3u) | (five >> 2u));
}

// What a file saved at `depth` from `source` loads back to through the module.
Pixels ExpectedAfterSave(const Pixels& source, int depth)
{
    // A pixbuf with alpha saved at 16 or 32 bits declares it and loads back as RGBA (one bit of
    // it at 16 bits); every other save loads as RGB.
    const bool alpha = source.channels == 4 && (depth == 16 || depth == 32);
    Pixels p = source;
    p.channels = alpha ? 4 : 3;
    p.rows.clear();
    for (size_t i = 0; i < source.rows.size(); i += static_cast<size_t>(source.channels)) {
        for (size_t c = 0; c < 3; ++c)
            p.rows.push_back(depth == 16 ? FiveBits(source.rows[i + c]) : source.rows[i + c]);
        if (alpha) {
            const uint8_t a = source.rows[i + 3];
            p.rows.push_back(depth == 16 ? uint8_t(a >= 128 ? 255 : 0) : a);
        }
    }
    return p;
}

struct SaveCase {
    std::string name;
    int channels;
    bool fewColours;
    int depth;
    bool rle;
};

void PrintTo(const SaveCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<SaveCase> SaveCases()
{
    std::vector<SaveCase> cases;
    for (const auto& [kind, channels, few] :
         {std::tuple{"rgb_many_colours", 3, false}, std::tuple{"rgb_few_colours", 3, true},
          std::tuple{"rgba", 4, false}})
        for (const int depth : {8, 16, 24, 32})
            for (const bool rle : {false, true})
                cases.push_back({std::string(kind) + "_" + std::to_string(depth) + (rle ? "_rle" : "_raw"), channels,
                                 few, depth, rle});
    return cases;
}

class PixbufSaving : public ::testing::TestWithParam<SaveCase> {};

TEST_P(PixbufSaving, WritesTheDepthAskedForAndLoadsBackToWhatTheDepthKeeps)
{
    const SaveCase& c = GetParam();
    const int width = 131, height = 5; // a row crosses the 128-pixel packet limit
    const Bytes pixels = c.fewColours ? FewColours(width, height, c.channels, 21) : Noise(width, height, c.channels, 22);
    GdkPixbuf* pixbuf = PixbufOf(width, height, c.channels, pixels);
    const Saved saved =
        SaveToBuffer(pixbuf, {"depth", std::to_string(c.depth), "compression", c.rle ? "rle" : "none"});
    if (c.depth == 8 && !c.fewColours) {
        // Noise has more than 256 colours; the RGBA source has transparent pixels too.
        EXPECT_FALSE(saved.ok);
        EXPECT_EQ(saved.domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(saved.code, GDK_PIXBUF_ERROR_BAD_OPTION) << saved.message;
        EXPECT_NE(saved.message.find(c.channels == 4 ? "transparen" : "256 colours"), std::string::npos)
            << saved.message;
        g_object_unref(pixbuf);
        return;
    }
    ASSERT_TRUE(saved.ok) << saved.message;
    ASSERT_GT(saved.bytes.size(), 18u);
    const int imageType = (c.depth == 8 ? 1 : 2) + (c.rle ? 8 : 0);
    EXPECT_EQ(saved.bytes[2], imageType);
    EXPECT_EQ(saved.bytes[16], c.depth);

    const Outcome back = LoadThroughLoader(saved.bytes, Feed{});
    ASSERT_FALSE(back.Failed()) << back.message;
    EXPECT_EQ(*back.pixels, ExpectedAfterSave(Pixels{width, height, c.channels, pixels}, c.depth));

    // A file, a buffer and a callback get the same bytes.
    const std::string path = tga_test::TempPath(c.name + ".tga");
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), kFormat, &error, "depth", std::to_string(c.depth).c_str(),
                                "compression", c.rle ? "rle" : "none", nullptr))
        << error->message;
    EXPECT_EQ(ReadFile(path), saved.bytes);
    Bytes collected;
    ASSERT_TRUE(gdk_pixbuf_save_to_callback(
        pixbuf,
        +[](const gchar* buf, gsize count, GError**, gpointer data) -> gboolean {
            auto* out = static_cast<Bytes*>(data);
            out->insert(out->end(), buf, buf + count);
            return TRUE;
        },
        &collected, kFormat, &error, "depth", std::to_string(c.depth).c_str(), "compression", c.rle ? "rle" : "none",
        nullptr));
    EXPECT_EQ(collected, saved.bytes);
    g_object_unref(pixbuf);
}

INSTANTIATE_TEST_SUITE_P(Cases, PixbufSaving, ::testing::ValuesIn(SaveCases()), tga_test::NameOfCase<SaveCase>);

TEST(PixbufSaveDefaults, UncompressedAt24BitsWithoutAlphaAnd32WithIt)
{
    const struct {
        int channels;
        std::vector<std::string> options;
        int imageType;
        int depth;
    } cases[] = {
        {3, {}, 2, 24},
        {4, {}, 2, 32},
        {3, {"compression", "rle"}, 10, 24},
        {4, {"compression", "rle"}, 10, 32},
        {3, {"depth", "16"}, 2, 16},
    };
    for (const auto& c : cases) {
        GdkPixbuf* pixbuf = PixbufOf(6, 3, c.channels, Noise(6, 3, c.channels, 5));
        const Saved saved = SaveToBuffer(pixbuf, c.options);
        ASSERT_TRUE(saved.ok) << saved.message;
        EXPECT_EQ(saved.bytes[2], c.imageType) << c.channels << " channels, " << c.options.size() / 2 << " options";
        EXPECT_EQ(saved.bytes[16], c.depth);
        g_object_unref(pixbuf);
    }
}

// A depth that loses alpha is said in the host library's words, as tgatool and Python say it.
void CollectMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer messages)
{
    static_cast<std::vector<std::string>*>(messages)->push_back(message);
}

TEST(PixbufSaveDefaults, ADepthThatLosesAlphaSaysSo)
{
    std::vector<std::string> messages;
    const guint handler = g_log_set_handler("tgafilter", G_LOG_LEVEL_MESSAGE, CollectMessage, &messages);
    GdkPixbuf* pixbuf = PixbufOf(6, 3, 4, Noise(6, 3, 4, 5));
    for (const char* depth : {"32", "24", "16"}) {
        messages.clear();
        const Saved saved = SaveToBuffer(pixbuf, {"depth", depth});
        ASSERT_TRUE(saved.ok) << saved.message;
        if (std::string(depth) == "32") {
            EXPECT_TRUE(messages.empty()) << messages.front();
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << depth;
        EXPECT_EQ(messages.front().rfind(std::string(depth) + "-bit TGA holds ", 0), 0u) << messages.front();
    }
    g_log_remove_handler("tgafilter", handler);
    g_object_unref(pixbuf);
}

TEST(PixbufSaveDefaults, RowPaddingAndSubpixbufStridesAreNotSaved)
{
    const Bytes pixels = Noise(40, 30, 3, 9);
    GdkPixbuf* whole = PixbufOf(40, 30, 3, pixels);
    // 5 pixels of 3 bytes: the row stride is padded to 16 bytes.
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(whole, 3, 2, 5, 7);
    ASSERT_GT(gdk_pixbuf_get_rowstride(part), 15);
    const Saved saved = SaveToBuffer(part, {"compression", "none"});
    ASSERT_TRUE(saved.ok) << saved.message;
    Pixels expected{5, 7, 3, {}};
    for (size_t y = 2; y < 9; ++y)
        expected.rows.insert(expected.rows.end(), pixels.begin() + static_cast<std::ptrdiff_t>((y * 40 + 3) * 3),
                             pixels.begin() + static_cast<std::ptrdiff_t>((y * 40 + 8) * 3));
    const Outcome back = LoadThroughLoader(saved.bytes, Feed{});
    ASSERT_FALSE(back.Failed()) << back.message;
    EXPECT_EQ(*back.pixels, expected);
    g_object_unref(part);
    g_object_unref(whole);
}

struct SaveRefusalCase {
    std::string name;
    std::vector<std::string> options;
    std::string words;
};

void PrintTo(const SaveRefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufSaveRefusal : public ::testing::TestWithParam<SaveRefusalCase> {};

TEST_P(PixbufSaveRefusal, IsABadOptionNamingWhatWasRefused)
{
    GdkPixbuf* pixbuf = PixbufOf(6, 3, 3, Noise(6, 3, 3, 5));
    const Saved saved = SaveToBuffer(pixbuf, GetParam().options);
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.domain, GDK_PIXBUF_ERROR);
    EXPECT_EQ(saved.code, GDK_PIXBUF_ERROR_BAD_OPTION);
    EXPECT_NE(saved.message.find(GetParam().words), std::string::npos) << saved.message;
    g_object_unref(pixbuf);
}

INSTANTIATE_TEST_SUITE_P(
    Options, PixbufSaveRefusal,
    ::testing::Values(SaveRefusalCase{"compression_zip", {"compression", "zip"}, "“zip”"},
                      SaveRefusalCase{"compression_empty", {"compression", ""}, "not “”"},
                      SaveRefusalCase{"compression_upper_case", {"compression", "RLE"}, "“RLE”"},
                      SaveRefusalCase{"depth_12", {"depth", "12"}, "not “12”"},
                      SaveRefusalCase{"depth_with_words", {"depth", "24 bits"}, "“24 bits”"},
                      SaveRefusalCase{"depth_after_a_good_one", {"compression", "rle", "depth", "0"}, "“0”"},
                      SaveRefusalCase{"unknown_option", {"quality", "90"}, "not “quality”"},
                      SaveRefusalCase{"a_png_text_key", {"tEXt::Author", "A. Painter"}, "not “tEXt::Author”"},
                      SaveRefusalCase{"origin_top_right", {"origin", "top-right"}, "not “top-right”"},
                      SaveRefusalCase{"origin_upper_case", {"origin", "TOP-LEFT"}, "not “TOP-LEFT”"},
                      SaveRefusalCase{"thumbnail_one", {"thumbnail", "1"}, "“thumbnail” is “yes” or “no”"},
                      SaveRefusalCase{"plain_empty", {"plain", ""}, "not “”"},
                      SaveRefusalCase{"five_comment_lines", {"comment", "1\n2\n3\n4\n5"}, "up to 4 lines; this one has 5"},
                      SaveRefusalCase{"a_comment_line_too_long", {"comment", "short\n" + std::string(81, 'x')},
                                      "comment line 2 holds at most 80 characters; this one has 81"},
                      SaveRefusalCase{"a_tab_in_a_comment", {"comment", "a\tb"}, "comment line 1 holds printable ASCII"},
                      SaveRefusalCase{"author_too_long", {"author", std::string(41, 'a')}, "author holds at most 40"},
                      SaveRefusalCase{"author_not_ascii", {"author", "Zo\xc3\xab"}, "author holds printable ASCII"},
                      SaveRefusalCase{"plain_with_an_origin", {"plain", "yes", "origin", "top-left"}, "plain save"},
                      SaveRefusalCase{"plain_with_a_thumbnail", {"plain", "yes", "thumbnail", "yes"}, "plain save"},
                      SaveRefusalCase{"plain_with_an_author", {"author", "A", "plain", "yes"}, "plain save"}),
    tga_test::NameOfCase<SaveRefusalCase>);

TEST(PixbufSaveCallback, ARefusalOfTheBytesIsPassedOn)
{
    GdkPixbuf* pixbuf = PixbufOf(6, 3, 3, Noise(6, 3, 3, 5));
    GError* error = nullptr;
    EXPECT_FALSE(gdk_pixbuf_save_to_callback(
        pixbuf,
        +[](const gchar*, gsize, GError** e, gpointer) -> gboolean {
            g_set_error_literal(e, G_FILE_ERROR, G_FILE_ERROR_NOSPC, "disk full");
            return FALSE;
        },
        nullptr, kFormat, &error, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_FILE_ERROR);
    EXPECT_STREQ(error->message, "disk full");
    g_clear_error(&error);

    EXPECT_FALSE(gdk_pixbuf_save_to_callback(
        pixbuf, +[](const gchar*, gsize, GError**, gpointer) -> gboolean { return FALSE; }, nullptr, kFormat, &error, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);
    EXPECT_NE(std::string(error->message).find("not taken"), std::string::npos) << error->message;
    g_clear_error(&error);
    g_object_unref(pixbuf);
}

// ---- save options, and the texts a file carries into a pixbuf

using Lines = std::array<std::string, TGA_EXTENSION_COMMENT_LINES>;
using Texts = std::map<std::string, std::string>;

// The comment option a loaded pixbuf carries for a file's comment lines: a line each, the
// empty lines at the end left out.
std::string JoinedComment(const Lines& lines)
{
    size_t count = lines.size();
    while (count > 0 && lines[count - 1].empty())
        --count;
    std::string joined;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            joined += '\n';
        joined += lines[i];
    }
    return joined;
}

struct SaveOptionCase {
    std::string name;
    std::vector<std::string> options;
    std::string author = {};
    Lines comments = {};
    bool topLeft = false;
    bool stamp = false;
    bool plain = false;
};

void PrintTo(const SaveOptionCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufSaveOptions : public ::testing::TestWithParam<SaveOptionCase> {};

TEST_P(PixbufSaveOptions, ReadBackThroughTheFilesFactsAndThroughTheModule)
{
    const SaveOptionCase& c = GetParam();
    const int width = 128, height = 48; // a postage stamp of 64 x 24
    const Bytes pixels = Noise(width, height, 4, 31);
    GdkPixbuf* pixbuf = PixbufOf(width, height, 4, pixels);
    const Saved saved = SaveToBuffer(pixbuf, c.options);
    ASSERT_TRUE(saved.ok) << saved.message;

    const TgaFileFacts facts = FactsOf(saved.bytes);
    EXPECT_EQ(facts.hasFooter != 0, !c.plain);
    EXPECT_EQ(facts.hasExtension != 0, !c.plain);
    EXPECT_EQ(facts.attributeBits, c.plain ? 0 : 8);
    EXPECT_EQ(facts.topToBottom != 0, c.topLeft);
    EXPECT_EQ(facts.author, c.author);
    for (size_t i = 0; i < c.comments.size(); ++i)
        EXPECT_EQ(facts.comments[i], c.comments[i]) << "comment line " << i + 1;
    EXPECT_EQ(facts.postageStampWidth, c.stamp ? 64 : 0);
    EXPECT_EQ(facts.postageStampHeight, c.stamp ? 24 : 0);
    if (!c.plain) {
        EXPECT_EQ(std::string(facts.software).rfind(TGA_HOST_SOFTWARE_ID " ", 0), 0u) << facts.software;
    }

    // Whatever the origin, the pixels come back as they were, with the texts the file holds.
    Texts texts;
    if (!c.author.empty())
        texts["tEXt::Author"] = c.author;
    if (const std::string comment = JoinedComment(c.comments); !comment.empty())
        texts["tEXt::Comment"] = comment;
    if (!c.plain)
        texts["tEXt::Software"] = facts.software;
    const Pixels source{width, height, 4, pixels};
    for (const size_t chunk : {size_t{0}, size_t{7}}) {
        const Outcome back = LoadThroughLoader(saved.bytes, Feed{chunk});
        ASSERT_FALSE(back.Failed()) << back.message;
        EXPECT_EQ(*back.pixels, source) << "chunks of " << chunk;
        EXPECT_EQ(back.texts, texts) << "chunks of " << chunk;
    }

    // gdk_pixbuf_save hands the module a stream of the file; it gets the same bytes.
    const std::string path = tga_test::TempPath("options-" + c.name + ".tga");
    SaveOptions given(c.options);
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_savev(pixbuf, path.c_str(), kFormat, given.keys.data(), given.values.data(), &error))
        << error->message;
    EXPECT_EQ(ReadFile(path), saved.bytes);
    const Outcome fromFile = LoadFromFile(path);
    ASSERT_FALSE(fromFile.Failed()) << fromFile.message;
    EXPECT_EQ(fromFile.texts, texts);
    g_object_unref(pixbuf);
}

INSTANTIATE_TEST_SUITE_P(
    Options, PixbufSaveOptions,
    ::testing::Values(
        SaveOptionCase{.name = "none", .options = {}},
        SaveOptionCase{.name = "author", .options = {"author", "A. Painter"}, .author = "A. Painter"},
        SaveOptionCase{.name = "one_comment_line", .options = {"comment", "made on a Tuesday"},
                       .comments = {"made on a Tuesday"}},
        SaveOptionCase{.name = "four_comment_lines", .options = {"comment", "one\ntwo\nthree\nfour"},
                       .comments = {"one", "two", "three", "four"}},
        SaveOptionCase{.name = "a_final_newline_ends_the_last_line", .options = {"comment", "one\ntwo\n"},
                       .comments = {"one", "two"}},
        SaveOptionCase{.name = "an_empty_line_is_kept", .options = {"comment", "one\n\nthree"},
                       .comments = {"one", "", "three"}},
        SaveOptionCase{.name = "the_last_comment_given_counts", .options = {"comment", "first", "comment", "second"},
                       .comments = {"second"}},
        SaveOptionCase{.name = "empty_texts_are_none", .options = {"author", "", "comment", ""}},
        SaveOptionCase{.name = "top_left", .options = {"origin", "top-left"}, .topLeft = true},
        SaveOptionCase{.name = "bottom_left", .options = {"origin", "bottom-left"}},
        SaveOptionCase{.name = "thumbnail_yes", .options = {"thumbnail", "yes"}, .stamp = true},
        SaveOptionCase{.name = "thumbnail_true", .options = {"thumbnail", "true"}, .stamp = true},
        SaveOptionCase{.name = "thumbnail_no", .options = {"thumbnail", "no"}},
        SaveOptionCase{.name = "thumbnail_false", .options = {"thumbnail", "false"}},
        SaveOptionCase{.name = "plain", .options = {"plain", "yes"}, .plain = true},
        SaveOptionCase{.name = "plain_and_bottom_left", .options = {"plain", "true", "origin", "bottom-left"},
                       .plain = true},
        SaveOptionCase{.name = "not_plain", .options = {"plain", "no"}},
        SaveOptionCase{.name = "all_at_once",
                       .options = {"compression", "rle", "depth", "32", "author", "A. Painter", "comment",
                                   "line one\nline two", "origin", "top-left", "thumbnail", "yes"},
                       .author = "A. Painter",
                       .comments = {"line one", "line two"},
                       .topLeft = true,
                       .stamp = true}),
    tga_test::NameOfCase<SaveOptionCase>);

TEST(PixbufSaveOptions, APostageStampIsThePictureMadeSmallInTheFilesOrder)
{
    // Quadrants of four colours: the stamp's own quadrants hold them, in either origin.
    const int width = 128, height = 64;
    Bytes pixels;
    const uint8_t colours[4][4] = {{230, 30, 40, 255}, {20, 200, 60, 128}, {30, 60, 220, 0}, {250, 210, 20, 255}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* c = colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            pixels.insert(pixels.end(), c, c + 4);
        }
    GdkPixbuf* pixbuf = PixbufOf(width, height, 4, pixels);
    for (const char* origin : {"bottom-left", "top-left"}) {
        const Saved saved = SaveToBuffer(pixbuf, {"thumbnail", "yes", "origin", origin});
        ASSERT_TRUE(saved.ok) << saved.message;
        TgaLoadOptions options = TgaLoadOptionsDefault();
        options.form = TGA_LOAD_RGBA;
        TgaPicture stamp{};
        TgaHostError error{};
        ASSERT_EQ(TgaHostLoadPostageStampMemory(Host(), saved.bytes.data(), saved.bytes.size(), &options, &stamp,
                                                &error),
                  TGA_HOST_OK)
            << origin << ": " << error.message;
        EXPECT_EQ(stamp.width, 64);
        EXPECT_EQ(stamp.height, 32);
        for (int q = 0; q < 4; ++q) {
            uint8_t rgba[4];
            TgaPictureColour(&stamp, (q % 2) * 32 + 16, (q / 2) * 16 + 8, rgba);
            EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4), std::vector<uint8_t>(colours[q], colours[q] + 4))
                << origin << ", quadrant " << q;
        }
        TgaPictureFree(&stamp);
    }
    g_object_unref(pixbuf);
}

TEST(PixbufFormat, SaysWhichSaveOptionsItTakes)
{
    GdkPixbufFormat* format = OurFormat();
    ASSERT_NE(format, nullptr);
    for (const char* key : {"compression", "depth", "origin", "thumbnail", "plain", "author", "comment"})
        EXPECT_TRUE(gdk_pixbuf_format_is_save_option_supported(format, key)) << key;
    for (const char* key : {"quality", "tEXt::Author", "Author", "comments", ""})
        EXPECT_FALSE(gdk_pixbuf_format_is_save_option_supported(format, key)) << key;
}

// A file with a TGA 2.0 ending after its pixels.
Bytes WithEnding(const TgaBuilder& b, const tga_test::Tga2Ending& ending)
{
    return ending.AppendTo(b.Build());
}

tga_test::ExtensionArea Texted(const std::string& author, const Lines& comments, const std::string& software,
                               uint16_t version, char letter)
{
    tga_test::ExtensionArea area;
    area.author = author;
    area.comments = comments;
    area.software = software;
    area.version = version;
    area.letter = letter;
    return area;
}

struct TextCase {
    std::string name;
    Bytes file;
    Texts texts;
};

void PrintTo(const TextCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<TextCase> TextCases()
{
    TgaBuilder rle = tga_test::TrueColour(5, 2, 24, true);
    rle.pixels = tga_test::PackRle(tga_test::MixedPixels(10, 3, 6), 3, 5);
    tga_test::ExtensionArea alpha = Texted("A. Painter", {}, "", 0, ' ');
    alpha.attributeType = TGA_ATTRIBUTES_ALPHA;
    tga_test::Tga2Ending lying{.extension = Texted("A. Painter", {}, "", 0, ' ')};
    lying.extensionOffset = 1u << 20;
    const Texts painted = {{"tEXt::Author", "A. Painter"},
                           {"tEXt::Comment", "first\n\nthird"},
                           {"tEXt::Software", "Paint 2.10b"}};
    return {
        // Rows shown as they arrive; the texts come at close, from the file's end.
        {"raw_24_shown_as_it_arrives",
         WithEnding(WithPixels(tga_test::TrueColour(9, 4, 24), 1),
                    {.extension = Texted("A. Painter", {"first", "", "third", ""}, "Paint", 210, 'b')}),
         painted},
        {"raw_32_decoded_at_close", WithEnding(WithPixels(tga_test::TrueColour(9, 4, 32), 2), {.extension = alpha}),
         {{"tEXt::Author", "A. Painter"}}},
        {"rle_24", WithEnding(rle, {.extension = Texted("", {"", "second"}, "Paint", 0, ' ')}),
         {{"tEXt::Comment", "\nsecond"}, {"tEXt::Software", "Paint"}}},
        // Texts as the host library gives them: Latin-1 made UTF-8, control characters '?'.
        {"latin_1_and_control_characters",
         WithEnding(WithPixels(tga_test::TrueColour(3, 2, 24), 3),
                    {.extension = Texted("A\x1b[2J \xe9", {"tab\there"}, "", 0, ' ')}),
         {{"tEXt::Author", "A?[2J \xc3\xa9"}, {"tEXt::Comment", "tab?here"}}},
        {"no_ending", WithPixels(tga_test::TrueColour(3, 2, 24), 4).Build(), {}},
        {"a_footer_without_an_extension_area", WithEnding(WithPixels(tga_test::TrueColour(3, 2, 24), 5), {}), {}},
        {"an_extension_area_past_the_end", WithEnding(WithPixels(tga_test::TrueColour(3, 2, 24), 6), lying), {}},
    };
}

class PixbufTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(PixbufTexts, AreThePixbufsOptionsWhateverWayItLoads)
{
    const TextCase& c = GetParam();
    const Outcome fromFile = LoadFromFile(TempTga("texts-" + c.name, c.file));
    ASSERT_FALSE(fromFile.Failed()) << fromFile.message;
    EXPECT_EQ(fromFile.texts, c.texts) << "gdk_pixbuf_new_from_file";
    for (const Feed& feed : {Feed{1}, Feed{7}, Feed{4096}, Feed{0}, Feed{0, 2, 1}}) {
        const Outcome o = LoadThroughLoader(c.file, feed);
        ASSERT_FALSE(o.Failed()) << o.message;
        EXPECT_EQ(o.texts, c.texts) << "a loader in chunks of " << feed.chunk << (feed.askWidth > 0 ? ", scaled" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PixbufTexts, ::testing::ValuesIn(TextCases()), tga_test::NameOfCase<TextCase>);

// ---- saves into what gdk-pixbuf hands the module

struct Blocks {
    std::vector<size_t> sizes;
    Bytes bytes;
};

gboolean CollectBlock(const gchar* buffer, gsize count, GError**, gpointer data)
{
    auto* blocks = static_cast<Blocks*>(data);
    blocks->sizes.push_back(count);
    blocks->bytes.insert(blocks->bytes.end(), buffer, buffer + count);
    return TRUE;
}

TEST(PixbufStreamSave, BlocksGoOutAsTheyAreMadeAndEveryWayGetsTheSameBytes)
{
    const int width = 1024, height = 600; // 2.4 MB of pixels: the file in several blocks
    GdkPixbuf* pixbuf = PixbufOf(width, height, 4, Noise(width, height, 4, 41));
    Blocks blocks;
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_save_to_callback(pixbuf, CollectBlock, &blocks, kFormat, &error, nullptr)) << error->message;
    EXPECT_EQ(blocks.bytes.size(), size_t{TGA_HEADER_SIZE} + size_t{width} * height * 4 + TGA_EXTENSION_SIZE +
                                       TGA_FOOTER_SIZE);
    EXPECT_GE(blocks.sizes.size(), 3u);
    EXPECT_LE(*std::max_element(blocks.sizes.begin(), blocks.sizes.end()), size_t{1} << 20);

    EXPECT_EQ(SaveToBuffer(pixbuf, {}).bytes, blocks.bytes) << "gdk_pixbuf_save_to_buffer";
    const std::string path = tga_test::TempPath("stream-save.tga");
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), kFormat, &error, nullptr)) << error->message;
    EXPECT_EQ(ReadFile(path), blocks.bytes) << "gdk_pixbuf_save";
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    ASSERT_TRUE(gdk_pixbuf_save_to_stream(pixbuf, memory, kFormat, nullptr, &error, nullptr)) << error->message;
    ASSERT_TRUE(g_output_stream_close(memory, nullptr, nullptr));
    const auto* data = static_cast<const uint8_t*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
    EXPECT_EQ(Bytes(data, data + g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory))), blocks.bytes)
        << "gdk_pixbuf_save_to_stream";
    g_object_unref(memory);
    g_object_unref(pixbuf);
}

bool IsCharacterDevice(const char* path)
{
    struct stat status {};
    return lstat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

struct DeviceFullCase {
    std::string name;
    int width;
    int height;
};

void PrintTo(const DeviceFullCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufDeviceFull : public ::testing::TestWithParam<DeviceFullCase> {};

// gdk_pixbuf_save removes the file it was given when a save fails, a device node too where the
// user may; it is given a link to /dev/full, which it removes instead.
TEST_P(PixbufDeviceFull, EverySaveFailsWithNoSpaceLeftOnDevice)
{
    const DeviceFullCase& c = GetParam();
    ASSERT_TRUE(IsCharacterDevice("/dev/full"));
    GdkPixbuf* pixbuf = PixbufOf(c.width, c.height, 3, Noise(c.width, c.height, 3, 43));
    const std::string link = tga_test::TempPath("full-" + c.name + ".tga");
    std::filesystem::remove(link);
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0) << std::strerror(errno);
    GError* error = nullptr;
    EXPECT_FALSE(gdk_pixbuf_save(pixbuf, link.c_str(), kFormat, &error, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC)) << error->message;
    EXPECT_EQ(std::string(error->message).rfind("Cannot save the TGA image: cannot write: No space left on device", 0),
              0u)
        << error->message;
    g_clear_error(&error);
    EXPECT_TRUE(IsCharacterDevice("/dev/full"));
    // A failure the module reports is one gdk-pixbuf cleans up after; one that only its closing
    // of the file met would leave the file.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    std::filesystem::remove(link);

    // A stream's own reason is passed on.
    const int descriptor = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    GOutputStream* stream = g_unix_output_stream_new(descriptor, TRUE);
    EXPECT_FALSE(gdk_pixbuf_save_to_stream(pixbuf, stream, kFormat, nullptr, &error, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE)) << error->message;
    EXPECT_NE(std::string(error->message).find("No space left on device"), std::string::npos) << error->message;
    g_clear_error(&error);
    g_object_unref(stream);
    g_object_unref(pixbuf);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PixbufDeviceFull,
    // The small file waits in stdio's buffer until the module flushes it; the large one fails at a write.
    ::testing::Values(DeviceFullCase{"held_until_the_flush", 10, 10}, DeviceFullCase{"past_a_block", 700, 700}),
    tga_test::NameOfCase<DeviceFullCase>);

// ---- a full disk, and a file size limit

std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string FreshFolder(const std::string& name)
{
    const std::string folder = tga_test::TempPath(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// How a save ended, as one line: "saved=0 domain=... code=... message=...".
struct SaveReport {
    bool saved = false;
    std::string domain;
    int code = 0;
    std::string message;
};

std::string ReportLine(const SaveReport& r)
{
    return "saved=" + std::to_string(r.saved ? 1 : 0) + " domain=" + r.domain + " code=" + std::to_string(r.code) +
           " message=" + r.message;
}

SaveReport ParseReport(const std::string& output)
{
    SaveReport r;
    const size_t at = output.find("saved=");
    if (at == std::string::npos)
        return r;
    std::istringstream line(output.substr(at));
    std::string saved, domain, code;
    line >> saved >> domain >> code;
    r.saved = saved == "saved=1";
    r.domain = domain.substr(std::strlen("domain="));
    r.code = std::atoi(code.c_str() + std::strlen("code="));
    const size_t message = output.find(" message=", at);
    if (message != std::string::npos)
        r.message = output.substr(message + std::strlen(" message="));
    while (!r.message.empty() && r.message.back() == '\n')
        r.message.pop_back();
    return r;
}

SaveReport Reported(gboolean saved, const GError* error)
{
    SaveReport r;
    r.saved = saved;
    if (error != nullptr) {
        r.domain = g_quark_to_string(error->domain);
        r.code = error->code;
        r.message = error->message;
    }
    return r;
}

// gdk_pixbuf_save over `path`.
SaveReport SaveWithGdkPixbufSave(GdkPixbuf* pixbuf, const std::string& path)
{
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), kFormat, &error, nullptr);
    SaveReport r = Reported(saved, error);
    g_clear_error(&error);
    return r;
}

// What a program does that means to keep the file: GIO writes a replacement beside it, and a
// failed save closes the stream cancelled, which removes the replacement (closing it in any
// other way, or dropping it, would put the part written in the file's place).
SaveReport SaveReplacingThroughGio(GdkPixbuf* pixbuf, const std::string& path)
{
    GError* error = nullptr;
    GFile* file = g_file_new_for_path(path.c_str());
    GFileOutputStream* stream = g_file_replace(file, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &error);
    gboolean saved = FALSE;
    if (stream != nullptr) {
        saved = gdk_pixbuf_save_to_stream(pixbuf, G_OUTPUT_STREAM(stream), kFormat, nullptr, &error, nullptr);
        GCancellable* cancelled = g_cancellable_new();
        if (!saved)
            g_cancellable_cancel(cancelled);
        saved = g_output_stream_close(G_OUTPUT_STREAM(stream), cancelled, saved ? &error : nullptr) && saved;
        g_object_unref(cancelled);
        g_object_unref(stream);
    }
    g_object_unref(file);
    SaveReport r = Reported(saved, error);
    g_clear_error(&error);
    return r;
}

GdkPixbuf* NoisePixbuf(int side, uint32_t seed)
{
    return PixbufOf(side, side, 3, Noise(side, side, 3, seed));
}

// A folder on a 1 MiB file system holding a good file, and a save of about 1.5 MB over it. What
// is the module's to keep: the save fails, says why and leaves no temporary. gdk_pixbuf_save
// opens the file for writing (emptying it) before the module is called, and removes it when the
// save fails: the old file is gone whatever the module does. A program that writes a
// replacement through GIO keeps the old file byte for byte.
TEST(PixbufFullDisk, ASaveThatDoesNotFitSaysWhyAndAReplacementKeepsTheOldFile)
{
    const std::string folder = FreshFolder("pixbuf-full-disk");
    tga_test::SmallFileSystem small(folder);
    if (!small.Mounted())
        GTEST_SKIP() << small.WhyNot();
    const std::string path = folder + "/good.tga";
    GdkPixbuf* good = NoisePixbuf(300, 51);
    GdkPixbuf* large = NoisePixbuf(700, 53);
    ASSERT_TRUE(SaveWithGdkPixbufSave(good, path).saved);
    const Bytes original = ReadFile(path);

    const SaveReport direct = SaveWithGdkPixbufSave(large, path);
    EXPECT_FALSE(direct.saved);
    EXPECT_EQ(direct.domain, g_quark_to_string(G_FILE_ERROR));
    EXPECT_EQ(direct.code, G_FILE_ERROR_NOSPC);
    EXPECT_NE(direct.message.find("No space left on device"), std::string::npos) << direct.message;
    // No temporary, and no part of a file: gdk-pixbuf has removed what the module began.
    EXPECT_EQ(Listing(folder), std::vector<std::string>{}) << "after gdk_pixbuf_save";

    ASSERT_TRUE(SaveWithGdkPixbufSave(good, path).saved);
    const SaveReport replaced = SaveReplacingThroughGio(large, path);
    EXPECT_FALSE(replaced.saved);
    EXPECT_EQ(replaced.domain, g_quark_to_string(G_IO_ERROR));
    EXPECT_EQ(replaced.code, G_IO_ERROR_NO_SPACE);
    EXPECT_NE(replaced.message.find("No space left on device"), std::string::npos) << replaced.message;
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"good.tga"}) << "after a replacement through GIO";
    EXPECT_EQ(ReadFile(path), original);
    g_object_unref(large);
    g_object_unref(good);
}

// This program again, as a child that does one thing and reports it (see RunChild); `limit`
// bytes of file size for it when not 0, with SIGXFSZ ignored so that a write past it fails
// with EFBIG as ulimit -f makes it fail.
struct ChildRun {
    bool ran = false;
    int status = -1;
    std::string output;
    std::string errors;
};

ChildRun RunThisProgram(const std::vector<std::string>& args, rlim_t limit = 0)
{
    // The path is resolved here: in the child, /proc/self/exe would name the spawning helper.
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    std::vector<gchar*> argv{self, const_cast<gchar*>("--child")};
    for (const std::string& arg : args)
        argv.push_back(const_cast<gchar*>(arg.c_str()));
    argv.push_back(nullptr);
    static rlim_t childLimit;
    childLimit = limit;
    const GSpawnChildSetupFunc setup = [](gpointer) {
        if (childLimit == 0)
            return;
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small{childLimit, childLimit};
        setrlimit(RLIMIT_FSIZE, &small);
    };
    ChildRun run;
    gchar* output = nullptr;
    gchar* errors = nullptr;
    GError* error = nullptr;
    run.ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, setup, nullptr, &output, &errors,
                           &run.status, &error);
    run.output = output != nullptr ? output : "";
    run.errors = errors != nullptr ? errors : (error != nullptr ? error->message : "");
    g_free(self);
    g_free(output);
    g_free(errors);
    g_clear_error(&error);
    return run;
}

TEST(PixbufFullDisk, AFileSizeLimitFailsTheSaveAndAReplacementKeepsTheOldFile)
{
    const std::string folder = FreshFolder("pixbuf-file-size-limit");
    const std::string path = folder + "/good.tga";
    GdkPixbuf* good = NoisePixbuf(30, 55);
    ASSERT_TRUE(SaveWithGdkPixbufSave(good, path).saved);
    g_object_unref(good);
    const Bytes original = ReadFile(path);
    struct Way {
        const char* name;
        std::vector<std::string> listing; // what the folder holds after the failed save
    };
    for (const Way& way : {Way{"gdk-pixbuf-save", {}}, Way{"replace-through-gio", {"good.tga"}}}) {
        if (!std::filesystem::exists(path)) {
            ASSERT_TRUE(WriteFile(path, original));
        }
        const ChildRun run = RunThisProgram({"save", way.name, path, "300"}, 64 * 1024);
        ASSERT_TRUE(run.ran) << run.errors;
        const SaveReport r = ParseReport(run.output);
        EXPECT_FALSE(r.saved) << way.name << ": " << run.output << run.errors;
        EXPECT_NE(r.message.find("File too large"), std::string::npos) << way.name << ": " << r.message;
        EXPECT_EQ(Listing(folder), way.listing) << way.name;
        if (!way.listing.empty()) {
            EXPECT_EQ(ReadFile(path), original) << way.name;
        }
    }
}

// ---- a large picture

// The pixels of the large picture: every row and column different.
uint8_t LargeSample(uint32_t x, uint32_t y, uint32_t c)
{
    return static_cast<uint8_t>(c == 0 ? x : c == 1 ? y : c == 2 ? (x >> 8) ^ (y >> 4) : (x + 3 * y) >> 2);
}

GdkPixbuf* LargePixbuf(int side)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    if (pixbuf == nullptr)
        return nullptr;
    guint8* base = gdk_pixbuf_get_pixels(pixbuf);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    for (uint32_t y = 0; y < static_cast<uint32_t>(side); ++y) {
        guint8* row = base + y * stride;
        for (uint32_t x = 0; x < static_cast<uint32_t>(side); ++x)
            for (uint32_t c = 0; c < 4; ++c)
                row[x * 4 + c] = LargeSample(x, y, c);
    }
    return pixbuf;
}

int64_t MeminfoBytes(const char* key)
{
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind(std::string(key) + ":", 0) == 0)
            return std::atoll(line.c_str() + std::strlen(key) + 1) * 1024;
    return -1;
}

constexpr int kLargeSide = 16384;
constexpr int64_t kLargeBytes = int64_t{kLargeSide} * kLargeSide * 4;

// Saved in a child of its own, through gdk_pixbuf_save and through a callback: the save's peak
// resident set (getrusage) past what the child held with the pixbuf made is a few MiB, and the
// file holds the picture.
TEST(PixbufLargeSave, A16384SquareRgbaPixbufSavesHoldingItAndAFewMiB)
{
    // The child holds the pixbuf; leave as much again to the machine.
    const int64_t available = MeminfoBytes("MemAvailable");
    if (available < 2 * kLargeBytes + (int64_t{512} << 20))
        GTEST_SKIP() << "a 16384 x 16384 RGBA pixbuf is 1 GiB and this machine has " << (available >> 20)
                     << " MiB available (MemAvailable); the benchmark (tga_pixbuf_bench) measures it elsewhere";
    const std::string folder = FreshFolder("pixbuf-large-save");
    struct statvfs disk {};
    if (statvfs(folder.c_str(), &disk) != 0 ||
        static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize) < kLargeBytes + (int64_t{256} << 20))
        GTEST_SKIP() << folder << " has no room for a 1 GiB file";
    const std::string path = folder + "/large.tga";
    for (const char* way : {"file", "callback"}) {
        const ChildRun run = RunThisProgram({"large-save", way, path});
        ASSERT_TRUE(run.ran) << run.errors;
        const SaveReport r = ParseReport(run.output);
        ASSERT_TRUE(r.saved) << way << ": " << run.output << run.errors;
        long before = -1, after = -1;
        ASSERT_EQ(std::sscanf(r.message.c_str(), "peak_kib_before=%ld peak_kib_after=%ld", &before, &after), 2)
            << r.message;
        const double extraMiB = static_cast<double>(after - before) / 1024.0;
        std::printf("a %d x %d RGBA save through %s: peak resident set %.1f MiB before, %.1f MiB beyond it\n",
                    kLargeSide, kLargeSide, way, static_cast<double>(before) / 1024.0, extraMiB);
        EXPECT_GE(before * 1024, kLargeBytes) << way << ": the pixbuf was not resident";
        EXPECT_LE(extraMiB, 4.0) << way;

        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)),
                  TGA_HEADER_SIZE + kLargeBytes + TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE)
            << way;
        for (const int32_t row : {0, 1, kLargeSide / 2 - 1, kLargeSide - 1}) {
            TgaLoadOptions options = TgaLoadOptionsDefault();
            options.form = TGA_LOAD_RGBA;
            options.firstRow = row;
            options.rowCount = 1;
            TgaPicture band{};
            TgaHostError error{};
            ASSERT_EQ(TgaHostLoad(Host(), path.c_str(), &options, &band, &error), TGA_HOST_OK) << error.message;
            int wrong = 0;
            for (uint32_t x = 0; x < static_cast<uint32_t>(kLargeSide); ++x)
                for (uint32_t c = 0; c < 4; ++c)
                    wrong += band.pixels[x * 4 + c] != LargeSample(x, static_cast<uint32_t>(row), c);
            EXPECT_EQ(wrong, 0) << way << ", row " << row;
            TgaPictureFree(&band);
        }
        std::filesystem::remove(path);
    }
}

// ---- the children's side

long PeakKiB()
{
    rusage usage{};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

gboolean WriteToDescriptor(const gchar* buffer, gsize count, GError** error, gpointer data)
{
    const int descriptor = *static_cast<int*>(data);
    for (gsize done = 0; done < count;) {
        const ssize_t wrote = write(descriptor, buffer + done, count - done);
        if (wrote < 0) {
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "%s", g_strerror(errno));
            return FALSE;
        }
        done += static_cast<gsize>(wrote);
    }
    return TRUE;
}

// large-save file|callback PATH: the large picture saved to PATH, with the peak resident set
// before and after the save as the report's message.
int LargeSaveChild(const std::string& way, const std::string& path)
{
    // The module and the libraries it brings are loaded and their code run before measuring.
    GdkPixbuf* small = NoisePixbuf(16, 1);
    const Saved warm = SaveToBuffer(small, {});
    g_object_unref(small);
    GdkPixbuf* pixbuf = LargePixbuf(kLargeSide);
    SaveReport r;
    if (!warm.ok || pixbuf == nullptr) {
        r.message = warm.ok ? "no memory for the pixbuf" : warm.message;
        std::printf("%s\n", ReportLine(r).c_str());
        return 1;
    }
    const long before = PeakKiB();
    if (way == "file") {
        r = SaveWithGdkPixbufSave(pixbuf, path);
    } else {
        int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        GError* error = nullptr;
        gboolean saved = FALSE;
        if (descriptor < 0) {
            g_set_error(&error, G_FILE_ERROR, g_file_error_from_errno(errno), "%s: %s", path.c_str(), g_strerror(errno));
        } else {
            saved = gdk_pixbuf_save_to_callback(pixbuf, WriteToDescriptor, &descriptor, kFormat, &error, nullptr);
            saved = close(descriptor) == 0 && saved;
        }
        r = Reported(saved, error);
        g_clear_error(&error);
    }
    const long after = PeakKiB();
    if (r.saved)
        r.message = "peak_kib_before=" + std::to_string(before) + " peak_kib_after=" + std::to_string(after);
    std::printf("%s\n", ReportLine(r).c_str());
    g_object_unref(pixbuf);
    return 0;
}

// save gdk-pixbuf-save|replace-through-gio PATH SIDE: a noise picture of SIDE x SIDE saved over
// PATH one of the two ways.
int SaveChild(const std::string& way, const std::string& path, int side)
{
    GdkPixbuf* pixbuf = NoisePixbuf(side, 57);
    const SaveReport r =
        way == "gdk-pixbuf-save" ? SaveWithGdkPixbufSave(pixbuf, path) : SaveReplacingThroughGio(pixbuf, path);
    std::printf("%s\n", ReportLine(r).c_str());
    g_object_unref(pixbuf);
    return 0;
}

int RunChild(const std::vector<std::string>& args)
{
    if (args.size() == 3 && args[0] == "large-save")
        return LargeSaveChild(args[1], args[2]);
    if (args.size() == 4 && args[0] == "save")
        return SaveChild(args[1], args[2], std::atoi(args[3].c_str()));
    std::fprintf(stderr, "tga_pixbuf_tests --child: large-save WAY PATH | save WAY PATH SIDE\n");
    return 2;
}

// ---- threads

TEST(PixbufThreads, LoadsOnSeveralThreadsAtOnceGiveEachItsPicture)
{
    std::vector<Pixels> expected;
    for (const FileCase& f : Files())
        expected.push_back(HostDecode(f.file));
    std::array<int, 4> wrong{};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (size_t round = 0; round < 15; ++round) {
                const size_t i = (t + round) % Files().size();
                const Outcome o = LoadThroughLoader(Files()[i].file, Feed{t == 0 ? size_t{7} : size_t{4096}});
                if (o.Failed() || !(*o.pixels == expected[i]))
                    ++wrong[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < wrong.size(); ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace

int main(int argc, char** argv)
{
    // Before gdk-pixbuf reads any module cache: ours alone, from the build tree.
    g_setenv("GDK_PIXBUF_MODULE_FILE", TGA_PIXBUF_CACHE, TRUE);
    // Saves compared byte for byte store one date, whatever second each runs in.
    g_setenv("SOURCE_DATE_EPOCH", "1766620800", TRUE);
    // A test that needs a process of its own runs this program again with --child.
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(std::vector<std::string>(argv + 2, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
