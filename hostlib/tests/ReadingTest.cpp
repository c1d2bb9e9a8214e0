// What the host library reads around the pixels and what its loads make of alpha: the
// extension area's attribute type, declared and undeclared attribute bits, all-zero alpha
// under each policy (decided over the whole file, whatever the band or the parts),
// premultiplied colours, every field of the extension area, extension areas and postage
// stamps that lie, and the postage stamp as a picture.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "TgaHost.h"

using namespace tga_test;
namespace kt = kernel_test;

namespace {

// One load's choices, named so that a call sets just what it varies, as in `{.form = request,
// .threads = threads}`. Left alone, the fields ask for the native form of the whole file on one
// thread under the automatic alpha policy; a count of -1 takes the rows from `first` to the last.
struct Load {
    int32_t form = TGA_LOAD_NATIVE;
    int32_t alpha = TGA_ALPHA_AUTO;
    int32_t first = 0;
    int32_t count = -1;
    int32_t threads = 1;
};

void LoadWith(Loaded& out, const Bytes& file, const Load& how)
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = how.form;
    options.alpha = how.alpha;
    options.firstRow = how.first;
    options.rowCount = how.count;
    options.threads = how.threads;
    LoadInto(out, file, options);
}

// The other fields keep ExtensionArea's defaults, so the attribute type is the one thing such an
// area says on purpose.
ExtensionArea WithAttributeType(uint8_t type)
{
    ExtensionArea area;
    area.attributeType = type;
    return area;
}

// The image is built first and the extension area is appended after it, so the header's descriptor
// stays what the caller chose. The two can therefore disagree, which is how the cases show which
// of them decides.
Bytes WithExtension(const TgaBuilder& image, uint8_t attributeType)
{
    Tga2Ending ending;
    ending.extension = WithAttributeType(attributeType);
    return ending.AppendTo(image.Build());
}

// ---------------------------------------------------------------- alpha

// A file of two pixels in one row, a policy, and what every load of it must give.
struct AlphaCase {
    std::string name;
    Bytes file;
    int32_t policy = TGA_ALPHA_AUTO;
    std::vector<Rgba> colours;    // both pixels, as every form shows them (RGB and grey forms: alpha 255)
    // Differs from `direct` for colour-mapped files alone: their native load keeps the indices,
    // and their direct load looks the entries up.
    int32_t native;               // the form of a native load
    int32_t direct;               // of a direct load
    bool rgba;                    // TGA_LOAD_RGB_OR_RGBA gives RGBA
    int32_t fileAlpha;            // TgaFileFacts.alpha; kNotInformed where file information
                                  // does not cover the file (15-bit colour)
};

// A marker for the table, not a value expected from the library: where it stands, the test asks
// nothing of file information, neither its alpha nor its form.
constexpr int32_t kNotInformed = -1;

// 32-bit pixels: a transparent one and one of alpha 128, whose colours are no brighter than
// it, as premultiplied colours are.
TgaBuilder Colour32(uint8_t descriptor, uint8_t alpha0 = 0, uint8_t alpha1 = 128)
{
    TgaBuilder f = TrueColour(2, 1, 32);
    f.descriptor = descriptor;
    // Stored as blue, green, red, alpha, so the first pixel shows as {30, 20, 10} and the second
    // as {120, 80, 40}. The second's largest channel, 120, stays under its alpha of 128; dividing
    // by that alpha therefore cannot pass 255.
    f.pixels = {10, 20, 30, alpha0, 40, 80, 120, alpha1};
    return f;
}

// 16-bit pixels: red with bit 15 clear, green with it set.
TgaBuilder Colour16(uint8_t descriptor, uint8_t depth = 16)
{
    TgaBuilder f = TrueColour(2, 1, depth);
    f.descriptor = descriptor;
    // Little-endian words with five bits a channel: 0x7C00 has the red bits 10 to 14 full and bit
    // 15 clear, 0x83E0 has the green bits 5 to 9 full and bit 15 set. A full channel of 31 shows
    // as 255. The same bytes serve the 15-bit case, whose pixels take two bytes as well.
    f.pixels = {0x00, 0x7C, 0xE0, 0x83};
    return f;
}

TgaBuilder Grey16(uint8_t descriptor)
{
    TgaBuilder f = Greyscale(2, 1, 16);
    f.descriptor = descriptor;
    // Pairs of grey and alpha: 100 with 200, then 64 with 128. As premultiplied values both become
    // 128, since 100 * 255 / 200 and 64 * 255 / 128 are each 127.5, rounded up. The cases thus pin
    // the rounding as well as the division.
    f.pixels = {100, 200, 64, 128};
    return f;
}

// Two 32-bit entries, the pixels index them in turn.
TgaBuilder Mapped32(uint8_t alpha0, uint8_t alpha1, uint8_t descriptor = 0)
{
    TgaBuilder f = ColourMapped(2, 1, 2, 32);
    f.descriptor = descriptor;
    // The entries hold the same bytes as the pixels of Colour32, so both kinds of file share their
    // expected colours, and a difference between them comes from the colour map alone.
    f.colourMap = {10, 20, 30, alpha0, 40, 80, 120, alpha1};
    f.pixels = {0, 1};
    return f;
}

// Builds the table in which descriptor, attribute type and policy meet. Attribute types 0 to 2
// mean no alpha, 3 straight and 4 premultiplied, whatever the descriptor says; type 9 falls back
// to the descriptor. The fileAlpha column describes the file and not the load, so it stays the
// same when only the policy changes.
std::vector<AlphaCase> AlphaCases()
{
    // `clear` keeps its colour at alpha 0, also where the file is premultiplied: there is no alpha
    // to divide by, so 30, 20, 10 must come out as stored. The `Shown` colours are the same pixels
    // with their alpha ignored and are not divided, even for a premultiplied file made opaque.
    const Rgba clear{30, 20, 10, 0}, half{120, 80, 40, 128};
    const Rgba clearShown{30, 20, 10, 255}, halfShown{120, 80, 40, 255};
    // 120, 80, 40 over 128, rounded: the premultiplied pixel made straight.
    const Rgba halfStraight{239, 159, 80, 128};
    // With one bit the alpha can be just 0 or 255. That is why the premultiplied 16-bit case
    // expects the same colours as the straight one: dividing by 255 changes nothing, and alpha 0
    // leaves the colour alone.
    const Rgba red{255, 0, 0, 0}, green{0, 255, 0, 255}, redShown{255, 0, 0, 255};
    const int32_t RGB = TGA_FORM_RGB, RGBA = TGA_FORM_RGBA, GREY = TGA_FORM_GREY, GA = TGA_FORM_GREY_ALPHA,
                  INDEXED = TGA_FORM_INDEXED;
    // The low four bits of the descriptor count the attribute bits, and 0x20 puts the top row
    // first: 0x21 is one attribute bit, top-left. In the all-zero cases that declare nothing,
    // 32-bit pixels still load as RGBA with alpha 255, while a colour map with the same bytes
    // gives RGB in a direct load. TGA_ALPHA_KEEP shows stored alpha even under attribute type 0,
    // but still makes premultiplied colours straight.
    return {
        // 32-bit pixels: no extension area
        {.name = "32-bit, nothing declared", .file = Colour32(0x00).Build(), .colours = {clear, half},
         .native = RGBA, .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_UNDECLARED},
        {.name = "32-bit, nothing declared, all alpha 0", .file = Colour32(0x00, 0, 0).Build(),
         .colours = {clearShown, halfShown}, .native = RGBA, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_UNDECLARED},
        {.name = "32-bit, nothing declared, all alpha 0, kept", .file = Colour32(0x00, 0, 0).Build(),
         .policy = TGA_ALPHA_KEEP, .colours = {clear, {120, 80, 40, 0}}, .native = RGBA, .direct = RGBA,
         .rgba = true, .fileAlpha = TGA_FILE_ALPHA_UNDECLARED},
        {.name = "32-bit, nothing declared, made opaque", .file = Colour32(0x00).Build(),
         .policy = TGA_ALPHA_OPAQUE, .colours = {clearShown, halfShown}, .native = RGB, .direct = RGB,
         .rgba = false, .fileAlpha = TGA_FILE_ALPHA_UNDECLARED},
        {.name = "32-bit, 8 attribute bits, all alpha 0", .file = Colour32(0x08, 0, 0).Build(),
         .colours = {clear, {120, 80, 40, 0}}, .native = RGBA, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        // 32-bit pixels: the attribute type decides, whatever the descriptor says
        {.name = "32-bit, attribute type 0", .file = WithExtension(Colour32(0x08), TGA_ATTRIBUTES_NONE),
         .colours = {clearShown, halfShown}, .native = RGB, .direct = RGB, .rgba = false,
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "32-bit, attribute type 1", .file = WithExtension(Colour32(0x08), TGA_ATTRIBUTES_UNDEFINED),
         .colours = {clearShown, halfShown}, .native = RGB, .direct = RGB, .rgba = false,
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "32-bit, attribute type 2", .file = WithExtension(Colour32(0x08), TGA_ATTRIBUTES_RETAINED),
         .colours = {clearShown, halfShown}, .native = RGB, .direct = RGB, .rgba = false,
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "32-bit, attribute type 0, kept", .file = WithExtension(Colour32(0x00), TGA_ATTRIBUTES_NONE),
         .policy = TGA_ALPHA_KEEP, .colours = {clear, half}, .native = RGBA, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "32-bit, attribute type 3", .file = WithExtension(Colour32(0x00), TGA_ATTRIBUTES_ALPHA),
         .colours = {clear, half}, .native = RGBA, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "32-bit, attribute type 3, all alpha 0",
         .file = WithExtension(Colour32(0x00, 0, 0), TGA_ATTRIBUTES_ALPHA), .colours = {clear, {120, 80, 40, 0}},
         .native = RGBA, .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "32-bit, attribute type 4", .file = WithExtension(Colour32(0x08), TGA_ATTRIBUTES_PREMULTIPLIED),
         .colours = {clear, halfStraight}, .native = RGBA, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_PREMULTIPLIED},
        {.name = "32-bit, attribute type 4, kept",
         .file = WithExtension(Colour32(0x08), TGA_ATTRIBUTES_PREMULTIPLIED), .policy = TGA_ALPHA_KEEP,
         .colours = {clear, halfStraight}, .native = RGBA, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_PREMULTIPLIED},
        {.name = "32-bit, attribute type 4, made opaque",
         .file = WithExtension(Colour32(0x08), TGA_ATTRIBUTES_PREMULTIPLIED), .policy = TGA_ALPHA_OPAQUE,
         .colours = {clearShown, halfShown}, .native = RGB, .direct = RGB, .rgba = false,
         .fileAlpha = TGA_FILE_ALPHA_PREMULTIPLIED},
        {.name = "32-bit, attribute type 9: the descriptor decides", .file = WithExtension(Colour32(0x08, 0, 0), 9),
         .colours = {clear, {120, 80, 40, 0}}, .native = RGBA, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        // 16-bit colour: bit 15 is alpha where declared
        {.name = "16-bit, nothing declared", .file = Colour16(0x00).Build(), .colours = {redShown, green},
         .native = RGB, .direct = RGB, .rgba = false, .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "16-bit, 1 attribute bit", .file = Colour16(0x01).Build(), .colours = {red, green}, .native = RGBA,
         .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "16-bit, 8 attribute bits", .file = Colour16(0x08).Build(), .colours = {red, green}, .native = RGBA,
         .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "16-bit, 1 attribute bit, top-left", .file = Colour16(0x21).Build(), .colours = {red, green},
         .native = RGBA, .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "16-bit, nothing declared, kept", .file = Colour16(0x00).Build(), .policy = TGA_ALPHA_KEEP,
         .colours = {red, green}, .native = RGBA, .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "16-bit, 1 attribute bit, made opaque", .file = Colour16(0x01).Build(), .policy = TGA_ALPHA_OPAQUE,
         .colours = {redShown, green}, .native = RGB, .direct = RGB, .rgba = false,
         .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "16-bit, attribute type 3", .file = WithExtension(Colour16(0x00), TGA_ATTRIBUTES_ALPHA),
         .colours = {red, green}, .native = RGBA, .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "16-bit, attribute type 4", .file = WithExtension(Colour16(0x01), TGA_ATTRIBUTES_PREMULTIPLIED),
         .colours = {red, green}, .native = RGBA, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_PREMULTIPLIED},
        {.name = "16-bit, 1 attribute bit, attribute type 0", .file = WithExtension(Colour16(0x01), TGA_ATTRIBUTES_NONE),
         .colours = {redShown, green}, .native = RGB, .direct = RGB, .rgba = false, .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "15-bit, kept: there is no attribute bit", .file = Colour16(0x00, 15).Build(),
         .policy = TGA_ALPHA_KEEP, .colours = {redShown, green}, .native = RGB, .direct = RGB, .rgba = false,
         .fileAlpha = kNotInformed},
        // 16-bit grey: the second byte is alpha unless the file says it is not
        {.name = "16-bit grey", .file = Grey16(0x08).Build(), .colours = {{100, 100, 100, 200}, {64, 64, 64, 128}},
         .native = GA, .direct = GA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "16-bit grey, attribute type 0", .file = WithExtension(Grey16(0x08), TGA_ATTRIBUTES_NONE),
         .colours = {{100, 100, 100, 255}, {64, 64, 64, 255}}, .native = GREY, .direct = GREY, .rgba = false,
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "16-bit grey, attribute type 4", .file = WithExtension(Grey16(0x08), TGA_ATTRIBUTES_PREMULTIPLIED),
         .colours = {{128, 128, 128, 200}, {128, 128, 128, 128}}, .native = GA, .direct = GA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_PREMULTIPLIED},
        {.name = "16-bit grey, made opaque", .file = Grey16(0x08).Build(), .policy = TGA_ALPHA_OPAQUE,
         .colours = {{100, 100, 100, 255}, {64, 64, 64, 255}}, .native = GREY, .direct = GREY, .rgba = false,
         .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        // colour maps of 32-bit entries: the same rules over the entries
        {.name = "32-bit entries", .file = Mapped32(0, 128).Build(), .colours = {clear, half}, .native = INDEXED,
         .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_UNDECLARED},
        {.name = "32-bit entries, all alpha 0", .file = Mapped32(0, 0).Build(), .colours = {clearShown, halfShown},
         .native = INDEXED, .direct = RGB, .rgba = false, .fileAlpha = TGA_FILE_ALPHA_UNDECLARED},
        {.name = "32-bit entries, all alpha 0, 8 attribute bits", .file = Mapped32(0, 0, 0x08).Build(),
         .colours = {clear, {120, 80, 40, 0}}, .native = INDEXED, .direct = RGBA, .rgba = true,
         .fileAlpha = TGA_FILE_ALPHA_STRAIGHT},
        {.name = "32-bit entries, attribute type 0", .file = WithExtension(Mapped32(0, 128), TGA_ATTRIBUTES_NONE),
         .colours = {clearShown, halfShown}, .native = INDEXED, .direct = RGB, .rgba = false,
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "32-bit entries, attribute type 4",
         .file = WithExtension(Mapped32(0, 128), TGA_ATTRIBUTES_PREMULTIPLIED), .colours = {clear, halfStraight},
         .native = INDEXED, .direct = RGBA, .rgba = true, .fileAlpha = TGA_FILE_ALPHA_PREMULTIPLIED},
    };
}

class Alpha : public ::testing::TestWithParam<AlphaCase> {};

// Each case is loaded eight times, four requested forms by one and two threads, and must show the
// same two pixels every time. A form may change how the pixels are laid out, not which colours
// they have.
TEST_P(Alpha, EveryFormShowsWhatTheFileDeclares)
{
    const AlphaCase& c = GetParam();
    if (c.fileAlpha != kNotInformed) {
        EXPECT_EQ(FactsOf(c.file).alpha, c.fileAlpha);
    }
    // File information takes no policy, so its form can match just the loads made under the
    // automatic one. The 32-bit file that declares nothing shows why: it is RGBA natively under
    // that policy, but RGB once it is made opaque.
    if (c.policy == TGA_ALPHA_AUTO && c.fileAlpha != kNotInformed) {
        EXPECT_EQ(FactsOf(c.file).form, c.native) << "file information tells the form a load gives";
    }
    // Each request with the form it must give. The first three depend on the file, while
    // TGA_LOAD_RGBA gives RGBA even for a file without alpha, whose pixels then carry 255.
    const std::pair<int32_t, int32_t> requests[] = {
        {TGA_LOAD_NATIVE, c.native},
        {TGA_LOAD_DIRECT, c.direct},
        {TGA_LOAD_RGB_OR_RGBA, c.rgba ? TGA_FORM_RGBA : TGA_FORM_RGB},
        {TGA_LOAD_RGBA, TGA_FORM_RGBA},
    };
    for (const auto& [request, form] : requests)
        for (int32_t threads : {1, 2}) {
            Loaded loaded;
            // The files have a single row, so a request for two threads asks for more threads than
            // there are rows and must still give the one-thread picture.
            LoadWith(loaded, c.file, {.form = request, .alpha = c.policy, .threads = threads});
            ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
            EXPECT_EQ(loaded.picture.form, form) << "request " << request;
            // A copy, because the case is shared by all the loads and the alpha below is set for
            // one form. RGB and grey pictures have no alpha channel and are compared as opaque.
            std::vector<Rgba> want = c.colours;
            if (form == TGA_FORM_RGB || form == TGA_FORM_GREY)
                for (Rgba& w : want)
                    w[3] = 255;
            EXPECT_EQ(Colours(loaded.picture), want) << "request " << request << ", " << threads << " threads";
        }
    EXPECT_TRUE(NothingLeaked());
}

// ValuesIn copies the vector that AlphaCases returns, files included, so the cases outlive the
// temporary and each test gets its own parameter.
INSTANTIATE_TEST_SUITE_P(Reading, Alpha, ::testing::ValuesIn(AlphaCases()), NameOfCase<AlphaCase>);

TEST(Reading, AnAlphaPolicyOutsideTheThreeIsRefused)
{
    const Bytes file = Colour32(0x00).Build();
    // Values on both sides of the three policies, and one far off. A bad value must be refused and
    // not taken for the nearest policy.
    for (int32_t policy : {-1, 3, 100}) {
        Loaded loaded;
        LoadWith(loaded, file, {.alpha = policy});
        EXPECT_EQ(loaded.result, TGA_HOST_ERROR_ARGUMENT) << policy;
        // The message has to quote the value that was passed, such as "alpha policy 3", so a
        // caller can find the wrong option from the text alone.
        EXPECT_NE(std::string(loaded.error.message).find("alpha policy " + std::to_string(policy)), std::string::npos)
            << loaded.error.message;
        // A refused load leaves no pixels behind, so the caller has nothing to free.
        EXPECT_EQ(loaded.picture.pixels, nullptr);
    }
}

// ---------------------------------------------------------------- all-zero alpha, whole file

// A 32-bit picture of 6 x 37 that declares nothing, pixel (x, y) of colour x, y, x + y,
// stored from the given origin, raw or RLE; its alpha is `alphaAt(x, y)`.
Bytes UndeclaredPicture(uint8_t descriptor, bool rle, uint8_t (*alphaAt)(int32_t, int32_t))
{
    // 37 rows do not divide evenly among 2, 3 or 8 threads, so loads in parts have to cope with
    // shares of unequal size. Both sizes are small enough that every x, y and x + y (at most 41)
    // fits a byte without wrapping.
    constexpr int32_t width = 6, height = 37;
    TgaBuilder f = TrueColour(width, height, 32, rle);
    f.descriptor = descriptor;
    const bool rightToLeft = (descriptor & TGA_DESCRIPTOR_RIGHT_TO_LEFT) != 0;
    const bool topFirst = (descriptor & TGA_DESCRIPTOR_TOP_TO_BOTTOM) != 0;
    Bytes pixels;
    for (int32_t row = 0; row < height; ++row) {
        // Turns the place in the file into the place in the picture. With descriptor 0 the first
        // stored row is y = 36; with the top-to-bottom bit it is y = 0. Because `alphaAt` is asked
        // in picture coordinates, the four origins all describe one and the same picture.
        const int32_t y = topFirst ? row : height - 1 - row;
        for (int32_t column = 0; column < width; ++column) {
            const int32_t x = rightToLeft ? width - 1 - column : column;
            // Blue, green, red, alpha in file order. Blue holds x + y, green y and red x, so the
            // loaded pixel reads x, y, x + y and tells where it came from if rows or columns are
            // mixed up.
            pixels.insert(pixels.end(), {uint8_t(x + y), uint8_t(y), uint8_t(x), alphaAt(x, y)});
        }
    }
    // Packed by whole pixels of 4 bytes. The alpha is part of what makes two pixels equal, so the
    // packets change with `alphaAt` too.
    f.pixels = rle ? PackRle(pixels, 4) : pixels;
    return f.Build();
}

struct ZeroAlphaCase {
    const char* name;
    // A plain function pointer, which is enough because the lambdas of the table capture nothing.
    // It is called once to build the file and again to work out the expected pixel, so it must
    // depend on x and y alone.
    uint8_t (*alphaAt)(int32_t x, int32_t y);
    bool opaque; // a whole-file load shows it opaque
};

// The single bytes sit in the first and last rows, so whichever origin is used, one of them is
// found only near the end of the stored pixels. `x * 40 + 1` runs from 1 to 201 and is never 0. `x
// * 7 + y` is 0 at the top-left pixel alone, and that pixel must keep its 0.
const ZeroAlphaCase kZeroAlphaCases[] = {
    {"all zero", [](int32_t, int32_t) -> uint8_t { return 0; }, true},
    {"one byte in the top row", [](int32_t x, int32_t y) -> uint8_t { return x == 3 && y == 0 ? 9 : 0; }, false},
    {"one byte in the bottom row", [](int32_t x, int32_t y) -> uint8_t { return x == 5 && y == 36 ? 1 : 0; }, false},
    {"the bottom rows only", [](int32_t x, int32_t y) -> uint8_t { return y >= 30 ? uint8_t(x * 40 + 1) : 0; }, false},
    {"the middle row only", [](int32_t, int32_t y) -> uint8_t { return y == 18 ? 255 : 0; }, false},
    {"every pixel", [](int32_t x, int32_t y) -> uint8_t { return uint8_t(x * 7 + y); }, false},
};

// A band, or a load in parts, of such a file gives the rows of one whole-file load: all-zero
// alpha is a fact of the file, not of the rows a load reads.
TEST(Reading, AllZeroAlphaIsDecidedOverTheWholeFile)
{
    // First row and count. {30, 7} and {36, 1} end exactly at the last row, {0, 0} asks for no
    // rows at all, and {5, -1} runs from row 5 to the end, 32 rows. With 48 files and four thread
    // counts this makes 1536 band loads.
    const std::pair<int32_t, int32_t> bands[] = {{0, -1}, {0, 5}, {10, 7}, {30, 7}, {36, 1}, {18, 1}, {0, 0}, {5, -1}};
    for (const ZeroAlphaCase& c : kZeroAlphaCases)
        for (bool rle : {false, true})
            for (uint8_t descriptor : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
                // 0x10 stores the columns right to left and 0x20 the rows top first. None of the
                // four descriptors sets the low bits that count attribute bits, so the file leaves
                // its alpha undeclared in each origin.
                const Bytes file = UndeclaredPicture(descriptor, rle, c.alphaAt);
                const std::string what = std::string(c.name) + (rle ? ", RLE" : ", raw") + ", descriptor " +
                                         std::to_string(descriptor);
                // The reference: one thread, all rows. It is first checked against the formula,
                // pixel by pixel, since comparing bands with an unchecked load would miss a
                // mistake that both share.
                Loaded whole;
                LoadWith(whole, file, {});
                ASSERT_EQ(whole.result, TGA_HOST_OK) << what << ": " << whole.error.message;
                // RGBA holds for the all-zero file too: its alpha becomes 255 in place and the
                // form does not change to RGB.
                ASSERT_EQ(whole.picture.form, TGA_FORM_RGBA) << what;
                for (int32_t y = 0; y < 37; ++y)
                    for (int32_t x = 0; x < 6; ++x) {
                        // Rows are found through the stride, not through 6 * 4, so the check holds
                        // if rows are padded.
                        const uint8_t* p = whole.picture.pixels + y * whole.picture.stride + 4 * x;
                        const Rgba want{uint8_t(x), uint8_t(y), uint8_t(x + y),
                                        c.opaque ? uint8_t{255} : c.alphaAt(x, y)};
                        ASSERT_EQ(Rgba({p[0], p[1], p[2], p[3]}), want) << what << " at " << x << ", " << y;
                    }
                const std::vector<Bytes> rows = Rows(whole.picture);
                // Take the case with one alpha byte in the top row and the band {36, 1}: every
                // alpha the band covers is 0, yet it must stay 0, because the pixel at 3, 0 has
                // alpha 9. With the all-zero file the same band must come out with 255.
                for (const auto& [first, count] : bands)
                    for (int32_t threads : {1, 2, 3, 8}) {
                        Loaded band;
                        LoadWith(band, file, {.first = first, .count = count, .threads = threads});
                        ASSERT_EQ(band.result, TGA_HOST_OK) << what << ": " << band.error.message;
                        // A negative count means up to the last row. For {0, 0} both ends are
                        // equal, so the band is expected to have no rows and the load to succeed
                        // all the same.
                        const auto end = count < 0 ? rows.end() : rows.begin() + first + count;
                        EXPECT_EQ(Rows(band.picture), std::vector<Bytes>(rows.begin() + first, end))
                            << what << ", band " << first << "+" << count << ", " << threads << " threads";
                    }
            }
    EXPECT_TRUE(NothingLeaked());
}

// Parts share the word that some alpha byte is not 0 and each keeps its own rows to give back
// their zero alpha: at once, from several threads, every picture is the one-call picture (the
// thread sanitizer's stage runs this suite).
TEST(HostThreads, PartsDecideAllZeroAlphaTogether)
{
    // 120000 pixels, 480000 bytes: enough rows for each of eight threads to have real work while
    // four such loads run side by side.
    constexpr int32_t width = 300, height = 400;
    TgaBuilder f = TrueColour(width, height, 32);
    f.pixels = PatternBytes(static_cast<size_t>(width) * height * 4, 41);
    // Steps through the alpha bytes: 3 is the first pixel's, and `i / 4 / width` is the stored
    // row. Rows 0 to 249 are cleared, which the bottom-left origin shows as y = 150 to 399. Were
    // the 400 rows shared evenly by eight, five parts would meet nothing but alpha 0 and have to
    // learn of the rest from the others.
    for (size_t i = 3; i < f.pixels.size(); i += 4)
        if (i / 4 / width < 250) // the first stored rows (the bottom of the picture) are clear
            f.pixels[i] = 0;
    const Bytes file = f.Build();
    Loaded one;
    LoadWith(one, file, {});
    ASSERT_EQ(one.result, TGA_HOST_OK) << one.error.message;
    const std::vector<Bytes> want = Rows(one.picture);
    // The last row of the picture is the first one stored and thus one of the cleared rows. If its
    // alpha were 255 here, the reference itself would be wrong and every comparison with it would
    // mean nothing.
    ASSERT_EQ(want.back()[3], 0) << "the clear rows keep their alpha";
    // One slot for each thread, so no two threads write the same element and the count needs no
    // lock.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop goes on changing it while the threads run. `want`,
    // `file` and `failures` are captured by reference and outlive the threads, which are joined
    // before the function ends.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                Loaded parts;
                LoadWith(parts, file, {.threads = 8});
                // A failed load or a differing picture adds 1, so a slot can reach 3. If the
                // result is not OK, the picture is not looked at.
                failures[static_cast<size_t>(i)] += parts.result != TGA_HOST_OK || Rows(parts.picture) != want;
            }
        });
    // Joining comes before `failures` is read: it is what makes the threads' writes visible here.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_TRUE(NothingLeaked());
}

// What a band of an uncompressed file reads: its own rows where they show alpha, the rest of
// the file up to the first alpha byte that is not 0 where they do not.
TEST(Reading, ABandReadsBeyondItsRowsOnlyWhenItsAlphaIsAllZero)
{
    struct {
        const char* name;
        uint8_t (*alphaAt)(int32_t, int32_t);
        uint64_t rowsRead; // of the file's 37, for a band of rows 10 to 16
    } cases[] = {
        {"alpha in the band", [](int32_t, int32_t y) -> uint8_t { return y == 12 ? 1 : 0; }, 7},
        // Bottom-left: the file's rows above the band come last; those below, first.
        {"alpha below the band only", [](int32_t, int32_t y) -> uint8_t { return y == 30 ? 1 : 0; }, 7 + 10 + 7},
        {"no alpha at all", [](int32_t, int32_t) -> uint8_t { return 0; }, 37},
    };
    for (const auto& c : cases) {
        const std::string path = WriteTempFile("band-alpha.tga", UndeclaredPicture(0x00, false, c.alphaAt));
        TgaLoadOptions options;
        TgaLoadOptionsInit(&options);
        options.firstRow = 10;
        options.rowCount = 7;
        options.readBufferSize = 6 * 4; // one row a read
        kt::Reset();
        kt::StartRecording(static_cast<uint32_t>(kt::Service::Read));
        TgaPicture picture{};
        ASSERT_EQ(TgaHostLoad(Host(), path.c_str(), &options, &picture, nullptr), TGA_HOST_OK);
        uint64_t read = 0;
        size_t headers = 0;
        for (const kt::Call& call : kt::StopRecording()) {
            read += static_cast<uint64_t>(call.result);
            headers += call.result == TGA_HEADER_SIZE;
        }
        // Every load reads the header; file information reads it and the footer's place.
        EXPECT_EQ(read - headers * TGA_HEADER_SIZE - TGA_FOOTER_SIZE, c.rowsRead * 6 * 4) << c.name;
        TgaPictureFree(&picture);
    }
    EXPECT_TRUE(NothingLeaked());
}

// ---------------------------------------------------------------- the extension area's fields

TEST(Reading, FactsTellEveryFieldOfTheExtensionArea)
{
    TgaBuilder image = TrueColour(2, 1, 24);
    image.pixels = Bytes(6, 1);
    Tga2Ending ending;
    ExtensionArea area;
    area.author = "Ann \xc5strom\x07";
    area.comments = {"first line", std::string(TGA_EXTENSION_COMMENT_SIZE, 'x'), "", "last\tline  "};
    area.date = {2, 29, 2024, 23, 59, 58};
    area.job = "Job 7";
    area.jobTime = {1234, 5, 6};
    area.software = "Painter";
    area.version = 301;
    area.letter = 'c';
    area.keyColour = 0xFF102030;
    area.pixelAspect = {4, 3};
    area.gamma = {22, 10};
    area.attributeType = TGA_ATTRIBUTES_NONE;
    ending.extension = area;
    ending.stamp = PostageStamp(2, 1, Bytes(6, 9));
    Bytes file = ending.AppendTo(image.Build());
    // Offsets of tables this host does not read, inside the file: reported as stored.
    const uint32_t extensionAt = TgaReadU32(file.data() + file.size() - TGA_FOOTER_SIZE);
    TgaWriteU32(file.data() + extensionAt + TGA_EXTENSION_COLOUR_CORRECTION_AT, 24);
    TgaWriteU32(file.data() + extensionAt + TGA_EXTENSION_SCAN_LINE_AT, 25);

    const TgaFileFacts f = FactsOf(file);
    EXPECT_EQ(f.hasExtension, 1);
    EXPECT_STREQ(f.author, "Ann \xc3\x85strom?") << "Latin-1 made UTF-8, control characters shown as '?'";
    EXPECT_STREQ(f.comments[0], "first line");
    EXPECT_EQ(std::string(f.comments[1]), std::string(TGA_EXTENSION_COMMENT_SIZE, 'x'))
        << "a line that fills its field without a NUL";
    EXPECT_STREQ(f.comments[2], "");
    EXPECT_STREQ(f.comments[3], "last?line");
    EXPECT_STREQ(f.date, "2024-02-29 23:59:58");
    EXPECT_STREQ(f.jobName, "Job 7");
    EXPECT_STREQ(f.jobTime, "1234:05:06");
    EXPECT_STREQ(f.software, "Painter 3.01c");
    EXPECT_EQ(f.keyColour, 0xFF102030u);
    EXPECT_EQ(f.pixelAspectNumerator, 4);
    EXPECT_EQ(f.pixelAspectDenominator, 3);
    EXPECT_EQ(f.gammaNumerator, 22);
    EXPECT_EQ(f.gammaDenominator, 10);
    EXPECT_EQ(f.colourCorrectionOffset, 24u);
    EXPECT_EQ(f.scanLineOffset, 25u);
    EXPECT_EQ(f.postageStampOffset, 18u + 6u);
    EXPECT_EQ(f.postageStampWidth, 2);
    EXPECT_EQ(f.postageStampHeight, 1);
    EXPECT_EQ(f.attributeType, TGA_ATTRIBUTES_NONE);
    EXPECT_STREQ(f.problems, "");

    char json[8192], text[8192];
    ASSERT_LT(TgaFileFactsToJson(&f, "x.tga", json, sizeof json), sizeof json);
    ASSERT_LT(TgaFileFactsToText(&f, "x.tga", text, sizeof text), sizeof text);
    for (const char* expected :
         {"\"comment_1\": \"first line\"", "\"comment_4\": \"last?line\"", "\"job_name\": \"Job 7\"",
          "\"job_time\": \"1234:05:06\"", "\"key_colour\": 4279246896", "\"pixel_aspect\": 1.33333",
          "\"gamma\": 2.2", "\"attribute_type\": 0", "\"postage_stamp_width\": 2", "\"postage_stamp_offset\": 24",
          "\"colour_correction_offset\": 24", "\"scan_line_offset\": 25", "\"alpha\": \"none\"", "\"problems\": null"})
        EXPECT_NE(std::string(json).find(expected), std::string::npos) << expected << " in " << json;
    for (const char* expected : {"\ncomment_2: xxxx", "\nkey_colour: 0xff102030\n", "\npixel_aspect: 1.33333 (4/3)\n",
                                 "\ngamma: 2.2 (22/10)\n", "\nattribute_type: 0 (no alpha data)\n", "\nalpha: none\n",
                                 "\nproblems: none\n"})
        EXPECT_NE(std::string(text).find(expected), std::string::npos) << expected << " in " << text;
    // The text form keeps its first lines as they were; the extension area's keys follow.
    EXPECT_EQ(std::string(text).rfind("file: x.tga\nformat_id: 4 (TGA)\nwidth: 2\nheight: 1\n", 0), 0u);
    // The key colour in the text form as 0xAARRGGBB, all eight digits whatever its value.
    for (const auto& [colour, shown] :
         {std::pair{0u, "\nkey_colour: 0x00000000\n"}, std::pair{0x00102030u, "\nkey_colour: 0x00102030\n"}}) {
        TgaFileFacts keyed = f;
        keyed.keyColour = colour;
        ASSERT_LT(TgaFileFactsToText(&keyed, "x.tga", text, sizeof text), sizeof text);
        EXPECT_NE(std::string(text).find(shown), std::string::npos) << shown << " in " << text;
    }

    // Without an extension area its keys are there, with no value.
    const TgaFileFacts plain = FactsOf(image.Build());
    ASSERT_LT(TgaFileFactsToJson(&plain, "y.tga", json, sizeof json), sizeof json);
    for (const char* expected : {"\"comment_1\": null", "\"pixel_aspect\": null", "\"attribute_type\": null",
                                 "\"postage_stamp_width\": null", "\"alpha\": \"none\""})
        EXPECT_NE(std::string(json).find(expected), std::string::npos) << expected << " in " << json;
    EXPECT_EQ(plain.attributeType, -1);
}

TEST(Reading, ATextThatPassesItsCapacityAsUtf8IsCutBeforeAWholeCharacter)
{
    TgaBuilder image = TrueColour(2, 1, 24);
    image.pixels = Bytes(6, 1);
    Tga2Ending ending;
    ExtensionArea area;
    // 81 Latin-1 letters fill a comment field without a NUL: 162 bytes as UTF-8.
    area.comments = {std::string(TGA_EXTENSION_COMMENT_SIZE, '\xff'), "", "", ""};
    // 41 letters of two UTF-8 bytes each make 82 bytes, which the author's field in the facts can
    // hold. The comments above need 162 and lose their last letter. Together the two show a text
    // that is cut and one that is not.
    area.author = std::string(TGA_EXTENSION_TEXT_SIZE, '\xe9');
    ending.extension = area;
    const TgaFileFacts f = FactsOf(ending.AppendTo(image.Build()));
    std::string expected;
    // Runs 80 times, one short of the 81 stored letters, so 160 bytes are expected. A cut at byte
    // 161 would leave the first half of a letter and make the text invalid UTF-8.
    for (size_t i = 0; i + 1 < TGA_EXTENSION_COMMENT_SIZE; ++i)
        expected += "\xc3\xbf";
    EXPECT_EQ(std::string(f.comments[0]), expected);
    expected.clear();
    for (size_t i = 0; i < TGA_EXTENSION_TEXT_SIZE; ++i)
        expected += "\xc3\xa9";
    EXPECT_EQ(std::string(f.author), expected) << "an author of 41 letters fits whole";
}

// ---------------------------------------------------------------- what lies

struct LyingCase {
    std::string name;
    Tga2Ending ending;
    bool extension;          // the extension area is taken
    // Stands for the height as well: the test compares both with this one number, so a stamp that
    // is expected to be taken must be square.
    int32_t stampWidth = 0;  // the stamp that is taken
    // Has no default, so every case must set it: the test reads its first character to tell "no
    // problem" from a text to look for, and a null pointer would be read from.
    const char* problem;     // words of TgaFileFacts.problems; empty: none
    // What LyingImage gives by itself. An unsound extension area must leave it so, and the cases
    // whose area is taken name their own value where it differs.
    int32_t fileAlpha = TGA_FILE_ALPHA_UNDECLARED;
};

// A 32-bit file of 3 x 2 with alpha that declares nothing; 2 + 24 bytes after the header.
TgaBuilder LyingImage()
{
    TgaBuilder f = TrueColour(3, 2, 32);
    f.pixels = PatternBytes(24, 5);
    return f;
}

std::vector<LyingCase> LyingCases()
{
    const uint32_t pixelsEnd = TGA_HEADER_SIZE + 24;
    auto area = [](uint8_t type = TGA_ATTRIBUTES_NONE) { return WithAttributeType(type); };
    auto withSize = [](uint16_t size) {
        ExtensionArea a = WithAttributeType(TGA_ATTRIBUTES_NONE);
        a.size = size;
        return a;
    };
    auto stampAt = [](uint32_t offset) {
        ExtensionArea a = WithAttributeType(TGA_ATTRIBUTES_NONE);
        a.postageStampOffset = offset;
        return a;
    };
    auto tables = [](uint32_t colourCorrection, uint32_t scanLines) {
        ExtensionArea a = WithAttributeType(TGA_ATTRIBUTES_NONE);
        a.colourCorrectionOffset = colourCorrection;
        a.scanLineOffset = scanLines;
        return a;
    };
    return {
        {.name = "sound, with a stamp", .ending = {.stamp = PostageStamp(1, 1, Bytes(4, 7)), .extension = area()},
         .extension = true, .stampWidth = 1, .problem = "", .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "a footer without an extension area", .ending = {}, .extension = false, .problem = ""},
        {.name = "an extension offset past the end", .ending = {.extension = area(), .extensionOffset = 100000},
         .extension = false, .problem = "the extension area at byte 100000 lies past the end of the file"},
        {.name = "an extension offset inside the pixels", .ending = {.extension = area(), .extensionOffset = 20},
         .extension = false,
         .problem = "the extension area at byte 20 lies inside the header, colour map or pixels (which end at byte 42)"},
        {.name = "an extension area that runs into the footer",
         .ending = {.extension = area(), .extensionOffset = pixelsEnd + 1}, .extension = false,
         .problem = "runs into the footer"},
        {.name = "a size field of 300", .ending = {.extension = withSize(300)}, .extension = false,
         .problem = "the extension area's size field says 300, not 495"},
        {.name = "a stamp past the end", .ending = {.extension = stampAt(99999)}, .extension = true,
         .problem = "the postage stamp at byte 99999 lies past the end of the file", .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "a stamp inside the pixels", .ending = {.extension = stampAt(30)}, .extension = true,
         .problem = "the postage stamp at byte 30 lies inside", .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "a stamp bigger than its bytes",
         .ending = {.stamp = PostageStamp(4, 4, Bytes(4 * 2 * 4, 7)), .extension = area()}, .extension = true,
         .problem = "the postage stamp at byte 42, 4 x 4 pixels, overlaps the extension area",
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "a stamp that runs into the footer", .ending = {.extension = stampAt(pixelsEnd + TGA_EXTENSION_SIZE - 1)},
         .extension = true, .problem = "the postage stamp at byte 536 runs into the footer (the file has 563 bytes)",
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "a stamp of no pixels", .ending = {.stamp = PostageStamp(64, 0, Bytes(4, 7)), .extension = area()},
         .extension = true, .problem = "the postage stamp at byte 42 is 64 x 0 pixels", .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "a developer directory past the end", .ending = {.developerOffset = 70000}, .extension = false,
         .problem = "the developer directory at byte 70000 lies past the end of the file (68 bytes)"},
        {.name = "an extension offset in the footer", .ending = {.extensionOffset = pixelsEnd + 3}, .extension = false,
         .problem = "the extension area at byte 45 lies in the footer"},
        {.name = "a colour-correction table past the end", .ending = {.extension = tables(80000, 0)},
         .extension = true, .problem = "the colour-correction table at byte 80000 lies past the end of the file",
         .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "a scan-line table inside the pixels", .ending = {.extension = tables(0, 19)}, .extension = true,
         .problem = "the scan-line table at byte 19 lies inside", .fileAlpha = TGA_FILE_ALPHA_NONE},
        {.name = "an attribute type the format does not define", .ending = {.extension = area(9)}, .extension = true,
         .problem = "attribute type 9 is not one the format defines; the descriptor decides alpha"},
        // The first type the format does not define (4, the last it does: SoundAttributeTypes).
        {.name = "attribute type 5", .ending = {.extension = area(5)}, .extension = true,
         .problem = "attribute type 5 is not one the format defines; the descriptor decides alpha"},
    };
}

class Lying : public ::testing::TestWithParam<LyingCase> {};

// What is sound is reported, what is not is said and left out, and the picture loads as it
// would without what follows its pixels (an unsound extension area decides nothing of alpha).
TEST_P(Lying, WhatIsSoundIsReportedAndThePixelsLoad)
{
    const LyingCase& c = GetParam();
    // The image without any ending is the measure for the loads below; the same bytes with the
    // case's ending appended are what is tested.
    const Bytes plain = LyingImage().Build();
    const Bytes file = c.ending.AppendTo(plain);
    const TgaFileFacts f = FactsOf(file);
    EXPECT_EQ(f.hasFooter, 1);
    EXPECT_EQ(f.hasExtension, c.extension ? 1 : 0);
    EXPECT_EQ(f.postageStampWidth, c.stampWidth);
    EXPECT_EQ(f.postageStampHeight, c.stampWidth);
    // An empty `problem` demands that nothing at all is reported. Otherwise it is enough that the
    // words occur, which lets a case give only the telling part of a message.
    if (*c.problem == 0) {
        EXPECT_STREQ(f.problems, "");
    } else {
        EXPECT_NE(std::string(f.problems).find(c.problem), std::string::npos) << f.problems;
    }
    EXPECT_EQ(f.alpha, c.fileAlpha);
    // Keeping alpha ignores what an area of type 0 says, so under that policy every case must
    // match the plain image. Under the automatic policy this holds only where the area was
    // refused.
    for (int32_t policy : {TGA_ALPHA_KEEP, TGA_ALPHA_AUTO}) {
        if (policy == TGA_ALPHA_AUTO && c.extension)
            continue; // a sound extension area decides alpha: the cases of Alpha
        Loaded ours, alone;
        LoadWith(ours, file, {.alpha = policy});
        LoadWith(alone, plain, {.alpha = policy});
        ASSERT_EQ(ours.result, TGA_HOST_OK) << ours.error.message;
        EXPECT_EQ(ours.picture.form, alone.picture.form);
        EXPECT_EQ(Rows(ours.picture), Rows(alone.picture)) << "policy " << policy;
    }
    EXPECT_TRUE(NothingLeaked());
}

INSTANTIATE_TEST_SUITE_P(Reading, Lying, ::testing::ValuesIn(LyingCases()), NameOfCase<LyingCase>);

// Every attribute type the format defines, premultiplied alpha (4) the last of them, is sound:
// no problem is named, and the type decides the alpha.
TEST(Lying, SoundAttributeTypesNameNoProblem)
{
    const int32_t alpha[] = {TGA_FILE_ALPHA_NONE, TGA_FILE_ALPHA_NONE, TGA_FILE_ALPHA_NONE, TGA_FILE_ALPHA_STRAIGHT,
                             TGA_FILE_ALPHA_PREMULTIPLIED};
    for (uint8_t type = TGA_ATTRIBUTES_NONE; type <= TGA_ATTRIBUTES_PREMULTIPLIED; ++type) {
        const Tga2Ending ending{.extension = WithAttributeType(type)};
        const TgaFileFacts f = FactsOf(ending.AppendTo(LyingImage().Build()));
        EXPECT_STREQ(f.problems, "") << "attribute type " << int{type};
        EXPECT_EQ(f.attributeType, type);
        EXPECT_EQ(f.alpha, alpha[type]) << "attribute type " << int{type};
    }
}

// A file cut anywhere after its pixels: its facts and its picture come out whole, whatever is
// left of the areas after them; an RLE file's offsets are judged from where its packets end
// at the earliest.
TEST(Reading, AFileCutAnywhereAfterItsPixelsStillLoads)
{
    for (bool rle : {false, true}) {
        TgaBuilder image = LyingImage();
        // LyingImage is raw, so the type and the pixels are changed together. A file with one but
        // not the other would have its pixels read wrongly.
        if (rle) {
            image.imageType = TGA_TYPE_TRUE_COLOUR | TGA_TYPE_RLE_BIT;
            image.pixels = PackRle(image.pixels, 4);
        }
        const Bytes plain = image.Build();
        Tga2Ending ending;
        // Straight alpha is shown as stored, and so is undeclared alpha that is not all zero. The
        // complete file and the cut ones can therefore be compared with one picture, whether or
        // not the area is taken.
        ending.extension = WithAttributeType(TGA_ATTRIBUTES_ALPHA);
        ending.stamp = PostageStamp(2, 2, Bytes(16, 3));
        const Bytes file = ending.AppendTo(plain);
        Loaded alone;
        LoadWith(alone, plain, {});
        // From the bare picture up to the complete file, both included. The raw file grows from 42
        // to 42 + 18 + 495 + 26 = 581 bytes, which makes 540 lengths.
        for (size_t cut = plain.size(); cut <= file.size(); ++cut) {
            // A vector of exactly the cut's length, not a shorter view of the whole file, so a
            // read past the end does not land on the bytes that were cut off.
            const Bytes part(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
            TgaFileFacts f{};
            ASSERT_EQ(TgaHostInfoMemory(Host(), part.data(), part.size(), &f, nullptr), TGA_HOST_OK) << cut;
            // The footer is the last thing in the file, so losing a single byte makes it
            // unrecognisable, and with it goes the only way to the extension area.
            EXPECT_EQ(f.hasExtension, cut == file.size() ? 1 : 0) << cut;
            Loaded loaded;
            LoadWith(loaded, part, {});
            ASSERT_EQ(loaded.result, TGA_HOST_OK) << cut << ": " << loaded.error.message;
            EXPECT_EQ(Rows(loaded.picture), Rows(alone.picture)) << cut;
        }
        // An offset inside the least the packets can take is inside the pixels.
        Tga2Ending early;
        early.extension = WithAttributeType(TGA_ATTRIBUTES_NONE);
        // Byte 19, the second byte of the pixels. Six pixels take 24 bytes raw; as RLE they need
        // at least one packet of 1 + 4 bytes, so the pixels cannot end before byte 23 and the
        // offset is refused in both files.
        early.extensionOffset = TGA_HEADER_SIZE + 1;
        EXPECT_EQ(FactsOf(early.AppendTo(plain)).hasExtension, 0) << (rle ? "RLE" : "raw");
    }
    EXPECT_TRUE(NothingLeaked());
}

// ---------------------------------------------------------------- the postage stamp

// A colour-mapped 3 x 2 file whose map-type byte says no map but which gives its map a length
// of 3: the map's 9 bytes lie between the header and the pixels, which end at byte 33.
TgaBuilder MapTypeZeroImage()
{
    TgaBuilder image = ColourMapped(3, 2, 3, 24);
    image.colourMapType = TGA_NO_COLOUR_MAP;
    image.colourMap = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    image.pixels = {0, 1, 2, 2, 1, 0};
    return image;
}

// Where the areas after the pixels may lie is judged with the map counted in.
TEST(Reading, AMapTypeZeroFileKeepsItsMapBeforeItsPixels)
{
    Tga2Ending sound;
    sound.extension = WithAttributeType(TGA_ATTRIBUTES_NONE);
    sound.stamp = PostageStamp(2, 2, {2, 0, 1, 2});
    const TgaFileFacts f = FactsOf(sound.AppendTo(MapTypeZeroImage().Build()));
    EXPECT_EQ(f.colourMapType, TGA_NO_COLOUR_MAP);
    EXPECT_EQ(f.colourMapLength, 3);
    EXPECT_EQ(f.hasExtension, 1);
    EXPECT_EQ(f.postageStampOffset, 33u);
    EXPECT_EQ(f.postageStampWidth, 2);
    EXPECT_EQ(f.postageStampHeight, 2);
    EXPECT_STREQ(f.problems, "");

    // Byte 24 is where the pixels would end without the map.
    Tga2Ending inside;
    inside.extension = WithAttributeType(TGA_ATTRIBUTES_NONE);
    inside.extensionOffset = TGA_HEADER_SIZE + 6;
    const TgaFileFacts g = FactsOf(inside.AppendTo(MapTypeZeroImage().Build()));
    EXPECT_EQ(g.hasExtension, 0);
    EXPECT_STREQ(g.problems,
                 "the extension area at byte 24 lies inside the header, colour map or pixels (which end at byte 33)");
    EXPECT_TRUE(NothingLeaked());
}

struct StampCase {
    std::string name;
    Bytes file;
    // The requested RGBA load is not listed, since it gives RGBA for every case.
    int32_t form;               // of the stamp's native load
    std::vector<Rgba> colours;  // the stamp's, top-left first
};

std::vector<StampCase> StampCases()
{
    std::vector<StampCase> cases;
    {
        // 24-bit, bottom-left: the stamp's rows bottom first too.
        TgaBuilder image = TrueColour(4, 4, 24);
        image.pixels = PatternBytes(48, 1);
        Tga2Ending ending;
        ending.extension = WithAttributeType(TGA_ATTRIBUTES_NONE);
        ending.stamp = PostageStamp(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        cases.push_back({"24-bit", ending.AppendTo(image.Build()), TGA_FORM_RGB,
                         {{9, 8, 7, 255}, {12, 11, 10, 255}, {3, 2, 1, 255}, {6, 5, 4, 255}}});
    }
    {
        // RLE 32-bit, top-left, premultiplied: the stamp is raw, top row first, and made straight.
        TgaBuilder image = TrueColour(3, 3, 32, true);
        image.descriptor = TGA_DESCRIPTOR_TOP_TO_BOTTOM | 8;
        image.pixels = PackRle(PatternBytes(36, 2), 4);
        Tga2Ending ending;
        ending.extension = WithAttributeType(TGA_ATTRIBUTES_PREMULTIPLIED);
        ending.stamp = PostageStamp(2, 1, {0, 32, 64, 128, 1, 2, 3, 0});
        cases.push_back({"32-bit RLE, premultiplied", ending.AppendTo(image.Build()), TGA_FORM_RGBA,
                         {{128, 64, 0, 128}, {3, 2, 1, 0}}});
    }
    {
        // Colour-mapped: the stamp indexes the file's colour map.
        TgaBuilder image = ColourMapped(3, 1, 3, 24);
        image.colourMap = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        image.pixels = {0, 1, 2};
        Tga2Ending ending;
        ending.extension = WithAttributeType(TGA_ATTRIBUTES_NONE);
        ending.stamp = PostageStamp(2, 1, {2, 0});
        cases.push_back({"colour-mapped", ending.AppendTo(image.Build()), TGA_FORM_INDEXED,
                         {{9, 8, 7, 255}, {3, 2, 1, 255}}});
    }
    {
        // Colour-mapped with map type 0 and a map length: the map is there all the same, and
        // the stamp indexes it.
        const TgaBuilder image = MapTypeZeroImage();
        Tga2Ending ending;
        ending.extension = WithAttributeType(TGA_ATTRIBUTES_NONE);
        ending.stamp = PostageStamp(2, 2, {2, 0, 1, 2});
        cases.push_back({"colour-mapped, map type 0", ending.AppendTo(image.Build()), TGA_FORM_INDEXED,
                         {{6, 5, 4, 255}, {9, 8, 7, 255}, {9, 8, 7, 255}, {3, 2, 1, 255}}});
    }
    return cases;
}

class Stamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamp, LoadsAsThePictureWouldInItsPlace)
{
    const StampCase& c = GetParam();
    for (int32_t form : {TGA_LOAD_NATIVE, TGA_LOAD_RGBA}) {
        TgaLoadOptions options;
        TgaLoadOptionsInit(&options);
        options.form = form;
        Loaded stamp;
        stamp.result = TgaHostLoadPostageStampMemory(Host(), c.file.data(), c.file.size(), &options, &stamp.picture,
                                                     &stamp.error);
        ASSERT_EQ(stamp.result, TGA_HOST_OK) << stamp.error.message;
        EXPECT_EQ(stamp.picture.form, form == TGA_LOAD_RGBA ? TGA_FORM_RGBA : c.form);
        EXPECT_EQ(Colours(stamp.picture), c.colours);
        // From a path as from memory.
        const std::string path = WriteTempFile("stamp.tga", c.file);
        Loaded fromPath;
        fromPath.result = TgaHostLoadPostageStamp(Host(), path.c_str(), &options, &fromPath.picture, &fromPath.error);
        ASSERT_EQ(fromPath.result, TGA_HOST_OK) << fromPath.error.message;
        EXPECT_EQ(Colours(fromPath.picture), c.colours);
    }
    EXPECT_TRUE(NothingLeaked());
}

INSTANTIATE_TEST_SUITE_P(Reading, Stamp, ::testing::ValuesIn(StampCases()), NameOfCase<StampCase>);

TEST(Reading, AFileWithoutASoundStampHasNoneToLoad)
{
    Tga2Ending overlapping;
    overlapping.extension = WithAttributeType(TGA_ATTRIBUTES_NONE);
    // A 4 x 4 stamp of 32-bit pixels takes 2 + 64 bytes from byte 42, up to 108. With 8 bytes of
    // pixels given, the extension area already begins at 52, so the two overlap.
    overlapping.stamp = PostageStamp(4, 4, Bytes(8, 7));
    const struct {
        const char* name;
        Bytes file;
        const char* words;
    } cases[] = {
        {"no TGA 2.0 ending", LyingImage().Build(), "the file has no postage stamp"},
        {"an extension area without a stamp", WithExtension(LyingImage(), TGA_ATTRIBUTES_NONE),
         "the file has no postage stamp"},
        {"a stamp that overlaps the extension area", overlapping.AppendTo(LyingImage().Build()),
         "the postage stamp is not sound: the postage stamp at byte 42, 4 x 4 pixels, overlaps the extension area"},
    };
    // No stamp and an unsound stamp give the same result code; the message alone tells them apart,
    // so it is compared whole. For the unsound one it carries the same words that file information
    // lists among its problems.
    for (const auto& c : cases) {
        Loaded stamp;
        // Null options are accepted and stand for the defaults: the call gets as far as looking
        // for the stamp instead of refusing its arguments.
        stamp.result = TgaHostLoadPostageStampMemory(Host(), c.file.data(), c.file.size(), nullptr, &stamp.picture,
                                                     &stamp.error);
        EXPECT_EQ(stamp.result, TGA_HOST_ERROR_UNSUPPORTED) << c.name;
        EXPECT_STREQ(stamp.error.message, c.words) << c.name;
        EXPECT_EQ(stamp.picture.pixels, nullptr) << c.name;
    }
    EXPECT_TRUE(NothingLeaked());
}

} // namespace
