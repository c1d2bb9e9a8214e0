// HeaderRulesTest.cpp - headers the filter reads but no host shows, each refused by one rule in
// the same words on every way into the host library: a file on disk, a file in memory, a
// stream judged by its header, information, a load; and pictures of no pixels, which are
// neither loaded nor saved.
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;

namespace {

struct RuleCase {
    const char* name;
    Bytes file;
    std::string words; // the refusal's words, on every way
    bool information;  // whether information refuses it too (else only loads do)
};

void PrintTo(const RuleCase& tested, std::ostream* out)
{
    *out << tested.name;
}

std::vector<RuleCase> RuleCases()
{
    TgaBuilder wide = ColourMapped(2, 2, 2, 33);
    wide.colourMap = Bytes(2 * 5, 0x40);
    wide.pixels = Bytes(4, 1);
    return {
        {"entries_of_33_bits", wide.Build(),
         "a colour map of 33-bit entries, more than the 32 bits a TGA colour-map entry holds", true},
        {"colour_of_31_bits", WithPixels(TrueColour(2, 2, 31), 16).Build(),
         "31-bit colour pixels are not read: TGA colour is read at 15, 16, 24 and 32 bits a pixel, grey at 8 and 16",
         true},
        {"grey_of_24_bits", WithPixels(Greyscale(2, 2, 24), 12).Build(),
         "24-bit grey pixels are not read: TGA colour is read at 15, 16, 24 and 32 bits a pixel, grey at 8 and 16",
         true},
        {"no_columns", TrueColour(0, 5, 24).Build(), "the picture has no pixels (0 x 5)", false},
        {"no_rows", TrueColour(5, 0, 24).Build(), "the picture has no pixels (5 x 0)", false},
        {"no_columns_rle", TrueColour(0, 3, 32, true).Build(), "the picture has no pixels (0 x 3)", false},
    };
}

class HeaderRule : public ::testing::TestWithParam<RuleCase> { };

TEST_P(HeaderRule, RefusesInTheSameWordsOnEveryWay)
{
    const RuleCase& c = GetParam();
    const std::string path = WriteTempFile(std::string(c.name) + ".tga", c.file);
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);

    TgaHostError error{};
    TgaPicture picture{};
    EXPECT_NE(TgaHostLoad(Host(), path.c_str(), &options, &picture, &error), TGA_HOST_OK);
    EXPECT_EQ(error.message, c.words) << "a load from disk";
    EXPECT_EQ(error.code, TGA_HOST_ERROR_UNSUPPORTED);
    error = {};
    EXPECT_NE(TgaHostLoadMemory(Host(), c.file.data(), c.file.size(), &options, &picture, &error), TGA_HOST_OK);
    EXPECT_EQ(error.message, c.words) << "a load from memory";
    error = {};
    TgaFileFacts facts{};
    EXPECT_NE(TgaHostCheckLoad(Host(), c.file.data(), c.file.size(), &options, &facts, &error), TGA_HOST_OK);
    EXPECT_EQ(error.message, c.words) << "a load's check of the header";

    // Information, from disk and from memory, and the judge of a stream, which information of
    // standard input and a pipe goes through.
    error = {};
    const bool fromDisk = TgaHostInfo(Host(), path.c_str(), &facts, &error) == TGA_HOST_OK;
    EXPECT_EQ(!fromDisk, c.information);
    if (c.information) {
        EXPECT_EQ(error.message, c.words) << "information from disk";
    }
    error = {};
    const bool fromMemory = TgaHostInfoMemory(Host(), c.file.data(), c.file.size(), &facts, &error) == TGA_HOST_OK;
    EXPECT_EQ(fromMemory, fromDisk);
    if (c.information) {
        EXPECT_EQ(error.message, c.words) << "information from memory";
        error = {};
        uint64_t bound = 0;
        EXPECT_NE(TgaHostStreamBound(Host(), c.file.data(), c.file.size(), nullptr, &bound, &error), TGA_HOST_OK);
        EXPECT_EQ(error.message, c.words) << "a stream's header judged";
    }
    EXPECT_EQ(picture.pixels, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, HeaderRule, ::testing::ValuesIn(RuleCases()),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The widest entries the format defines still load, their fourth byte the alpha.
TEST(ColourMapEntries, Of32BitsLoad)
{
    TgaBuilder mapped = ColourMapped(2, 1, 2, 32);
    mapped.colourMap = {1, 2, 3, 255, 4, 5, 6, 128};
    mapped.pixels = {0, 1};
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    Loaded loaded;
    LoadInto(loaded, mapped.Build(), options);
    ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
    EXPECT_EQ(loaded.picture.paletteSize, 2);
}

TEST(NoPixels, NoPictureOfThemIsSaved)
{
    std::vector<uint8_t> storage(16, 0);
    for (const auto& [width, height] : std::vector<std::pair<int32_t, int32_t>>{{0, 4}, {4, 0}, {0, 0}}) {
        TgaPicture picture{};
        picture.width = width;
        picture.height = height;
        picture.imageHeight = height;
        picture.form = TGA_FORM_RGB;
        picture.channels = 3;
        picture.stride = 12;
        picture.pixels = storage.data();
        const std::string words = "the picture has no pixels (" + std::to_string(width) + " x " +
                                  std::to_string(height) + ")";
        TgaSavePlan plan{};
        TgaHostError error{};
        EXPECT_NE(TgaPictureCheckSave(&picture, 24, &plan, &error), TGA_HOST_OK);
        EXPECT_EQ(error.message, words);
        TgaSavePlanFree(&plan);
        TgaSaveOptions options{};
        TgaBytes file{};
        error = {};
        EXPECT_NE(TgaHostSaveMemory(Host(), &picture, &options, &file, &error), TGA_HOST_OK);
        EXPECT_EQ(error.message, words);
        EXPECT_EQ(file.size, 0u);
        const std::string path = TempPath("no-pixels.tga");
        error = {};
        EXPECT_NE(TgaHostSave(Host(), &picture, path.c_str(), &options, &error), TGA_HOST_OK);
        EXPECT_EQ(error.message, words);
        EXPECT_TRUE(ReadWholeFile(path).empty()) << "nothing is written";
    }
}

} // namespace
