// PixbufModuleTest.cpp - the loader module as gdk-pixbuf programs meet it, through a module
// cache that lists it alone: its registration, loads through gdk_pixbuf_new_from_file and
// through a GdkPixbufLoader fed in chunks (pixels, signals and their timing), sizes asked for,
// streams judged and bounded by their header, and truncated and refused files. Its saves are
// in PixbufSaveTest.cpp; a full disk, a large picture (in child processes of this program) and
// loads on several threads in PixbufChildTest.cpp, with the program's main.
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

#include "PixbufModuleTestSupport.h"
#include "PixbufSupport.h"
#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_pixbuf;
using namespace pixbuf_module_test;
using tga_test::FactsOf;
using tga_test::Host;
using tga_test::TgaBuilder;
using tga_test::WithId;
using tga_test::WithPixels;

namespace {

// ---- registration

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
    const uint64_t bound = TgaHeaderInputBound(header.data());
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
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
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
    const uint64_t bound = TgaHeaderInputBound(header.data());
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
        // The filter reads a picture with no columns; the host library loads none, as no host
        // shows one.
        RefusalCase{"zero_width", tga_test::TrueColour(0, 3, 24).Build(), GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                    "the picture has no pixels (0 x 3)"},
        // A header that claims 16 GiB of pixels is refused before anything is reserved.
        RefusalCase{"past_the_storage_limit", tga_test::TrueColour(65535, 65535, 32).Header(),
                    GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "limit"},
        RefusalCase{"grey_of_32_bits", WithPixels(tga_test::Greyscale(2, 2, 32), 1).Build(),
                    GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "32-bit grey"}),
    tga_test::NameOfCase<RefusalCase>);

} // namespace
