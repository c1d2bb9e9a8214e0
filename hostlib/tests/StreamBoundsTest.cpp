// What a host that receives a file piece by piece learns from its header through the host
// library: whether a load would go on (TgaHostCheckLoad, in the load's own words), how far the
// file can run (TgaHeaderInputBound), where its pixels begin (TgaHeaderPixelDataOffset) and which
// rows a prefix of an uncompressed file holds (TgaHeaderStoredBand), held to what loads of prefixes
// do.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;

namespace {

// Loads image rows `first` to `first + count - 1` from only the first `length` bytes of the file;
// the tests below pass 0 and -1 to load the whole picture. Nothing is asserted here: the result,
// the error and the picture land in `out`, because some callers expect the load to fail.
void LoadBand(Loaded& out, const Bytes& file, size_t length, int32_t first, int32_t count)
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = TGA_LOAD_RGB_OR_RGBA;
    options.firstRow = first;
    options.rowCount = count;
    LoadPrefixInto(out, file, length, options);
}

// Rows `first` to `first + count - 1` of the image, one after another.
Bytes Rows(const TgaPicture& p, int32_t first, int32_t count)
{
    // Rows are numbered as in the whole image, while RowBytes takes a row of the loaded picture,
    // hence the subtraction of firstRow. In a band that starts at image row 3, image row 3 is
    // picture row 0. That lets a band and a whole load be compared with the same `first` and
    // `count`.
    Bytes rows;
    for (int32_t y = first; y < first + count; ++y) {
        const Bytes row = RowBytes(p, y - p.firstRow);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    return rows;
}

struct LayoutCase {
    std::string name;
    TgaBuilder file;
};

void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

// Uncompressed layouts in every origin: an image ID, a colour map read or passed over, a map
// only its length announces, every pixel size.
std::vector<LayoutCase> UncompressedLayouts()
{
    // The map's fields must agree with its bytes: 3 entries of 24 bits are the 9 bytes given.
    // True-colour pixels don't use it, yet they begin only after it.
    TgaBuilder unusedMap = WithPixels(TrueColour(5, 4, 32), 2);
    unusedMap.colourMapType = TGA_HAS_COLOUR_MAP;
    unusedMap.colourMapLength = 3;
    unusedMap.entrySize = 24;
    unusedMap.colourMap = PatternBytes(9, 3);
    TgaBuilder announcedMap = WithPixels(ColourMapped(4, 3, 4, 16), 4);
    // Only the type byte is changed. The length, the entry size and the map's bytes stay in the
    // file, so the pixels still begin after the map.
    announcedMap.colourMapType = TGA_NO_COLOUR_MAP;
    const std::vector<LayoutCase> layouts = {
        {"true_24_with_id", WithId(WithPixels(TrueColour(6, 5, 24), 1), 7)},
        {"true_32_with_unused_map", unusedMap},
        {"mapped_with_id", WithId(WithPixels(ColourMapped(5, 4, 20, 24), 5), 2)},
        {"mapped_map_by_length", announcedMap},
        {"true_15", WithPixels(TrueColour(3, 4, 15), 6)},
        {"grey_16", WithPixels(Greyscale(4, 3, 16), 7)},
        {"grey_8_one_column", WithPixels(Greyscale(1, 6, 8), 8)},
    };
    const struct {
        const char* name;
        uint8_t bits;
    } origins[] = {{"bottom_left", 0},
                   {"bottom_right", TGA_DESCRIPTOR_RIGHT_TO_LEFT},
                   {"top_left", TGA_DESCRIPTOR_TOP_TO_BOTTOM},
                   {"top_right", TGA_DESCRIPTOR_ORIGIN_BITS}};
    std::vector<LayoutCase> cases;
    // Each layout is crossed with each origin, 7 x 4 = 28 cases. The origin goes into the name
    // because gtest needs the names within a suite to be unique.
    for (const LayoutCase& layout : layouts)
        for (const auto& origin : origins) {
            LayoutCase c = layout;
            c.name += std::string("_") + origin.name;
            // The whole descriptor is replaced, not combined with what the builder had set, so the
            // four variants of a layout carry exactly the origin bits listed above.
            c.file.descriptor = origin.bits;
            cases.push_back(c);
        }
    return cases;
}

class StoredBandLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Feeds TgaHeaderStoredBand each prefix of the file, from no bytes to all of them, and holds its
// answer to real loads of the same prefix: the band it names must load with the right rows, and a
// band one row longer must fail. Together the two loads pin the count from both sides.
TEST_P(StoredBandLayouts, IsTheLargestBandEveryPrefixLoadsAndHoldsTheWholeLoadsRows)
{
    const TgaBuilder& b = GetParam().file;
    const Bytes file = b.Build();
    // The ID and the colour map lie between the header and the pixels, in that order, and each
    // adds its full size even where the picture does not use it.
    EXPECT_EQ(TgaHeaderPixelDataOffset(file.data()), TGA_HEADER_SIZE + b.id.size() + b.colourMap.size());
    Loaded whole;
    LoadBand(whole, file, file.size(), 0, -1);
    ASSERT_EQ(whole.result, TGA_HOST_OK) << whole.error.message;
    // A bottom-up file stores the last image row first. If 2 of 5 rows have come, they are image
    // rows 3 and 4 there, but rows 0 and 1 in a top-down file.
    const bool topFirst = (b.descriptor & TGA_DESCRIPTOR_TOP_TO_BOTTOM) != 0;

    int32_t previous = 0;
    for (size_t length = 0; length <= file.size(); ++length) {
        // Both values start at -1 so that an answer left unwritten fails. Even at length 0 a
        // bottom-up file is expected to give `first` equal to the height, so the layout comes from
        // the header behind the pointer, and `length` says only how much of the file counts as
        // received.
        int32_t first = -1, count = -1;
        TgaHeaderStoredBand(file.data(), length, &first, &count);
        ASSERT_GE(count, previous) << length << " bytes: the band never shrinks as bytes come";
        previous = count;
        // It starts at the end of the picture the file's rows start from.
        EXPECT_EQ(first, topFirst ? 0 : b.height - count) << length << " bytes";
        // The band is loaded from the prefix, not from the whole file, so a count that is too high
        // shows as a failed load. Comparing the rows then catches a band of the right size at the
        // wrong place.
        if (count > 0) {
            Loaded band;
            LoadBand(band, file, length, first, count);
            ASSERT_EQ(band.result, TGA_HOST_OK) << length << " bytes, rows " << first << " + " << count << ": "
                                                << band.error.message;
            EXPECT_EQ(Rows(band.picture, first, count), Rows(whole.picture, first, count)) << length << " bytes";
        }
        if (count < b.height) {
            // One row more is not in the prefix yet.
            Loaded more;
            // The extra row is added on the side the file has yet to deliver. With rows 3 and 4 of
            // 5 held, a bottom-up file is asked for rows 2 to 4; a top-down file that holds rows 0
            // and 1 is asked for rows 0 to 2.
            LoadBand(more, file, length, topFirst ? 0 : b.height - count - 1, count + 1);
            EXPECT_NE(more.result, TGA_HOST_OK) << length << " bytes hold " << count + 1 << " rows";
        }
    }
    // The last pass had the whole file, so its band must be the whole picture.
    EXPECT_EQ(previous, b.height);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StoredBandLayouts, ::testing::ValuesIn(UncompressedLayouts()), NameOfCase<LayoutCase>);

// The header settles a load's form only where no pixel or colour-map entry has room for alpha;
// for every other file what follows the pixels decides, and a host must wait for it.
TEST(HeaderSettlesForm, OnlyWhereNothingCanCarryAlpha)
{
    // Sixteen bits count differently by where they stand: as colour-map entries they settle the
    // form, as pixels they do not, and 15-bit pixels are treated like 16-bit ones. RLE makes no
    // difference.
    const struct {
        const char* name;
        TgaBuilder file;
        int32_t settled;
    } cases[] = {
        {"24-bit colour", TrueColour(4, 3, 24), 1},
        {"8-bit colour (grey)", TrueColour(4, 3, 8), 1},
        {"8-bit grey", Greyscale(4, 3, 8), 1},
        {"map of 24-bit entries", ColourMapped(4, 3, 4, 24), 1},
        {"map of 16-bit entries", ColourMapped(4, 3, 4, 16), 1},
        {"map of 32-bit entries", ColourMapped(4, 3, 4, 32), 0},
        {"32-bit colour", TrueColour(4, 3, 32), 0},
        {"16-bit colour", TrueColour(4, 3, 16), 0},
        {"15-bit colour", TrueColour(4, 3, 15), 0},
        {"grey and alpha", Greyscale(4, 3, 16), 0},
        {"24-bit RLE", TrueColour(4, 3, 24, true), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TgaHeaderSettlesForm(c.file.Header().data()), c.settled) << c.name;
    // Without a header the answer is 0, the one that makes a host wait.
    EXPECT_EQ(TgaHeaderSettlesForm(nullptr), 0);
}

TEST(StoredBand, AnRleFileOrNoHeaderHoldsNoBandThatCanBeFoundWithoutDecoding)
{
    const Bytes rle = [] {
        TgaBuilder b = TrueColour(3, 2, 24, true);
        // 0x85 is a run packet: the high bit marks a run and the low seven bits hold the length
        // less one, so 5 + 1 = 6 pixels, the whole 3 x 2 picture, share the one 3-byte colour that
        // follows.
        b.pixels = {0x85, 1, 2, 3};
        return b.Build();
    }();
    int32_t first = -1, count = -1;
    TgaHeaderStoredBand(rle.data(), rle.size(), &first, &count);
    EXPECT_EQ(count, 0);
    // A null pointer gives an empty band whatever length is claimed with it.
    TgaHeaderStoredBand(nullptr, 100, &first, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(TgaHeaderPixelDataOffset(nullptr), 0u);
    EXPECT_EQ(TgaHeaderInputBound(nullptr), 0u);
}

// ---- the bound

// What TGA 2.0 files may carry after the pixels, each area at its offset, and the footer.
Bytes WithTrailer(Bytes file, const TgaBuilder& b)
{
    // Gives the offset at which the next area will start, so it has to be called before that
    // area's bytes are appended.
    const auto at = [&file] { return static_cast<uint32_t>(file.size()); };
    const uint32_t developer = at();
    file.resize(file.size() + 4096, 0x5A); // a developer area of a few tags
    const uint32_t stamp = at();
    // A postage stamp starts with one byte each for its width and height, then its pixels at the
    // file's own depth rounded up to whole bytes: 15 bits take (15 + 7) / 8 = 2.
    file.push_back(TGA_POSTAGE_STAMP_MAX_SIDE);
    file.push_back(TGA_POSTAGE_STAMP_MAX_SIDE);
    file.resize(file.size() + size_t{TGA_POSTAGE_STAMP_MAX_SIDE} * TGA_POSTAGE_STAMP_MAX_SIDE * ((b.pixelDepth + 7u) / 8u),
                0x11);
    const uint32_t scanLines = at();
    file.resize(file.size() + size_t{b.height} * TGA_SCAN_LINE_ENTRY_SIZE, 0);
    const uint32_t correction = at();
    file.resize(file.size() + TGA_COLOUR_CORRECTION_SIZE, 0);
    const uint32_t extension = at();
    // The extension area is written after the areas it points to, when their offsets are known.
    // Fields not set here stay zero.
    Bytes area(TGA_EXTENSION_SIZE, 0);
    TgaWriteU16(area.data() + TGA_EXTENSION_SIZE_AT, TGA_EXTENSION_SIZE);
    TgaWriteU32(area.data() + TGA_EXTENSION_COLOUR_CORRECTION_AT, correction);
    TgaWriteU32(area.data() + TGA_EXTENSION_POSTAGE_STAMP_AT, stamp);
    TgaWriteU32(area.data() + TGA_EXTENSION_SCAN_LINE_AT, scanLines);
    file.insert(file.end(), area.begin(), area.end());
    // The footer has to be the last thing in the file, since readers look for it at a fixed
    // distance from the end.
    Bytes footer(TGA_FOOTER_SIZE, 0);
    TgaWriteU32(footer.data() + TGA_FOOTER_EXTENSION_OFFSET_AT, extension);
    TgaWriteU32(footer.data() + TGA_FOOTER_DEVELOPER_OFFSET_AT, developer);
    std::memcpy(footer.data() + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE, TGA_FOOTER_SIGNATURE_SIZE);
    file.insert(file.end(), footer.begin(), footer.end());
    return file;
}

// Every pixel in a raw packet of its own: the largest encoding RLE allows.
Bytes LeastFavourableRle(const TgaBuilder& b)
{
    // A packet byte of 0 announces one raw pixel, so each pixel costs one byte more than it does
    // uncompressed. For 40 x 30 pixels of 24 bits that is 1200 x 4 = 4800 bytes instead of 3600.
    const size_t pixelBytes = (b.pixelDepth + 7u) / 8u;
    const Bytes pixels = PatternBytes(size_t{b.width} * b.height * pixelBytes, 9);
    Bytes packets;
    for (size_t i = 0; i < pixels.size(); i += pixelBytes) {
        packets.push_back(0);
        packets.insert(packets.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i),
                       pixels.begin() + static_cast<std::ptrdiff_t>(i + pixelBytes));
    }
    return packets;
}

struct BoundCase {
    std::string name;
    TgaBuilder file; // without pixels
};

void PrintTo(const BoundCase& c, std::ostream* out)
{
    *out << c.name;
}

class InputBoundFiles : public ::testing::TestWithParam<BoundCase> {};

// Builds the longest file expected for each header, with the costliest pixels and every trailing
// area, and checks that the bound covers it. The upper check then keeps the bound from being met
// by mere generosity.
TEST_P(InputBoundFiles, HoldsTheLargestEncodingAndEverythingTga2FilesEndWithAndLittleMore)
{
    TgaBuilder b = GetParam().file;
    const bool rle = TgaIsRleType(b.imageType);
    b.pixels = rle ? LeastFavourableRle(b) : WithPixels(b, 10).pixels;
    const Bytes file = WithTrailer(b.Build(), b);
    const uint64_t bound = TgaHeaderInputBound(file.data());
    EXPECT_GE(bound, file.size());
    // The file still loads: the bound is of a real file.
    Loaded loaded;
    LoadBand(loaded, file, file.size(), 0, -1);
    EXPECT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
    // What lies past the pixels is room for those areas, not a multiple of the picture.
    const uint64_t pixelsEnd = TGA_HEADER_SIZE + b.id.size() + b.colourMap.size() + b.pixels.size();
    // The subtraction is unsigned: a bound that ended before the pixels do would wrap to a huge
    // number and fail here too.
    EXPECT_LE(bound - pixelsEnd, uint64_t{1} << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, InputBoundFiles,
    ::testing::Values(BoundCase{"raw_24", TrueColour(40, 30, 24)}, BoundCase{"rle_24", TrueColour(40, 30, 24, true)},
                      BoundCase{"rle_8_grey", Greyscale(50, 20, 8, true)}, BoundCase{"raw_15", TrueColour(9, 7, 15)},
                      BoundCase{"rle_32_with_id", WithId(TrueColour(33, 9, 32, true), 255)},
                      BoundCase{"mapped_rle", ColourMapped(20, 20, 256, 32, true)},
                      BoundCase{"one_pixel", TrueColour(1, 1, 24)}),
    NameOfCase<BoundCase>);

TEST(InputBound, GrowsWithTheHeadersClaimNotWithWhatFollows)
{
    // 65535 x 65535 pixels of 32 bits in RLE: far past any storage limit, and still a number.
    const Bytes huge = TrueColour(TGA_MAX_SIDE, TGA_MAX_SIDE, 32, true).Header();
    // The product needs 64 bits: 65535 x 65535 is 4,294,836,225 pixels, and at 4 bytes of colour
    // and 1 of packet each they come to 21,474,181,125 bytes.
    const uint64_t pixels = uint64_t{TGA_MAX_SIDE} * TGA_MAX_SIDE;
    EXPECT_GE(TgaHeaderInputBound(huge.data()), pixels * 5);
    EXPECT_LE(TgaHeaderInputBound(huge.data()), pixels * 5 + (uint64_t{2} << 20));
    const Bytes small = TrueColour(2, 2, 24).Header();
    EXPECT_LT(TgaHeaderInputBound(small.data()), uint64_t{1} << 20);
}

// ---- the header's check

struct CheckCase {
    std::string name;
    Bytes file;
    TgaLoadOptions options;
};

void PrintTo(const CheckCase& c, std::ostream* out)
{
    *out << c.name;
}

TgaLoadOptions RgbOptions()
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = TGA_LOAD_RGB_OR_RGBA;
    return options;
}

// Ten pixels are fewer than the 4 x 4 = 16 of the case that uses these options, so its load is
// refused for its size although the file is complete.
TgaLoadOptions FewPixels()
{
    TgaLoadOptions options = RgbOptions();
    options.maxPixels = 10;
    return options;
}

class CheckLoadFiles : public ::testing::TestWithParam<CheckCase> {};

// The whole load is the reference. The check is run on the header alone and on the full file, and
// both times must agree with it: the same facts where the load succeeds, the same code, words and
// status where it fails.
TEST_P(CheckLoadFiles, FromTheHeaderAloneRefusesAsTheWholeLoadDoesOrLetsItGoOn)
{
    const CheckCase& c = GetParam();
    Loaded whole;
    whole.result = TgaHostLoadMemory(Host(), c.file.data(), c.file.size(), &c.options, &whole.picture, &whole.error);
    // A file shorter than a header is passed at its real length, so the check is never told of
    // bytes that are not there. The 5-byte case is then simply checked twice.
    const size_t headerOnly = std::min<size_t>(c.file.size(), TGA_HEADER_SIZE);
    for (const size_t length : {headerOnly, c.file.size()}) {
        TgaFileFacts facts{};
        TgaHostError error{};
        const int32_t checked = TgaHostCheckLoad(Host(), c.file.data(), length, &c.options, &facts, &error);
        if (whole.result == TGA_HOST_OK) {
            ASSERT_EQ(checked, TGA_HOST_OK) << length << " bytes: " << error.message;
            EXPECT_EQ(facts.width, whole.picture.width);
            // The facts give the height of the image, so they are compared with imageHeight and
            // not with the number of rows loaded.
            EXPECT_EQ(facts.height, whole.picture.imageHeight);
            EXPECT_EQ(facts.bitsPerPixel, c.file[TGA_PIXEL_DEPTH_AT]);
        } else {
            EXPECT_EQ(checked, whole.result) << length << " bytes: " << error.message;
            EXPECT_STREQ(error.message, whole.error.message) << length << " bytes";
            EXPECT_EQ(error.hasStatus, whole.error.hasStatus);
            EXPECT_EQ(error.status, whole.error.status);
        }
    }
}

TEST(CheckLoad, PassesWhatOnlyThePixelsOrTheColourMapCanRefuse)
{
    // Cut inside the pixels, and a colour map longer than a palette: the header is sound.
    const Bytes full = WithPixels(TrueColour(4, 4, 24), 1).Build();
    // Five bytes are taken from the end of the 4 x 4 x 3 = 48 bytes of pixels, so the header still
    // promises more than the file holds.
    const Bytes cut(full.begin(), full.end() - 5);
    TgaBuilder longMap = WithPixels(ColourMapped(2, 2, 300, 24), 2);
    for (const Bytes& file : {cut, longMap.Build()}) {
        const TgaLoadOptions options = RgbOptions();
        TgaPicture picture{};
        TgaHostError loadError{};
        // The load must fail first; otherwise a passing check would say nothing about refusals
        // that only the later bytes can cause.
        ASSERT_NE(TgaHostLoadMemory(Host(), file.data(), file.size(), &options, &picture, &loadError), TGA_HOST_OK);
        TgaHostError error{};
        EXPECT_EQ(TgaHostCheckLoad(Host(), file.data(), TGA_HEADER_SIZE, &options, nullptr, &error), TGA_HOST_OK)
            << error.message;
    }
    TgaHostError error{};
    EXPECT_EQ(TgaHostCheckLoad(nullptr, cut.data(), cut.size(), nullptr, nullptr, &error), TGA_HOST_ERROR_ARGUMENT);
    EXPECT_EQ(TgaHostCheckLoad(Host(), nullptr, 18, nullptr, nullptr, &error), TGA_HOST_ERROR_ARGUMENT);
}

std::vector<CheckCase> CheckCases()
{
    // Each of these breaks one header field of a valid builder. The fields are set before
    // WithPixels is called in the table below.
    TgaBuilder badType = TrueColour(2, 2, 24);
    badType.imageType = 4;
    TgaBuilder badMapType = TrueColour(2, 2, 24);
    badMapType.colourMapType = 2;
    TgaBuilder mappedSixteen = ColourMapped(2, 2, 4, 24);
    mappedSixteen.pixelDepth = 16;
    const Bytes fewBytes = {0, 0, 2, 0, 0};
    return {
        {"raw_24", WithPixels(TrueColour(5, 3, 24), 1).Build(), RgbOptions()},
        {"rle_32", [] {
             // 0x83 is a run of 3 + 1 = 4 pixels, which fills the 2 x 2 picture with one 4-byte
             // colour.
             TgaBuilder b = TrueColour(2, 2, 32, true);
             b.pixels = {0x83, 1, 2, 3, 4};
             return b.Build();
         }(), RgbOptions()},
        {"raw_15_which_information_leaves_out", WithPixels(TrueColour(3, 3, 15), 2).Build(), RgbOptions()},
        {"mapped_with_id", WithId(WithPixels(ColourMapped(3, 3, 8, 24), 3), 9).Build(), RgbOptions()},
        {"image_type_4", WithPixels(badType, 4).Build(), RgbOptions()},
        {"colour_map_type_2", WithPixels(badMapType, 5).Build(), RgbOptions()},
        {"mapped_16_bits", WithPixels(mappedSixteen, 6).Build(), RgbOptions()},
        {"grey_32_not_converted", WithPixels(Greyscale(2, 2, 32), 7).Build(), RgbOptions()},
        {"past_the_storage_limit", TrueColour(TGA_MAX_SIDE, TGA_MAX_SIDE, 32).Header(), RgbOptions()},
        {"past_a_pixel_limit", WithPixels(TrueColour(4, 4, 24), 8).Build(), FewPixels()},
        {"shorter_than_a_header", fewBytes, RgbOptions()},
        {"empty", {}, RgbOptions()},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, CheckLoadFiles, ::testing::ValuesIn(CheckCases()), NameOfCase<CheckCase>);

} // namespace
