// Public TGA files from other codecs' test suites, loaded through fltInfo and fltLoad and
// compared with rows an independent parser wrote down for each of them.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;
namespace fs = std::filesystem;

namespace {

// Corpus layout: tga/NAME.tga holds the image, ref/NAME.json the reference's reading of the header
// and colour map, ref/NAME.rows its unpacked rows.
const fs::path kCorpus = TGA_CORPUS_DIR;
// Stands in for a file name when there is no corpus, so that the suite still has one parameter to
// run and can report a skip. Both tests compare against it before they touch a file.
constexpr const char* kAbsent = "corpus-absent";

// ---- just enough JSON: the reference files are flat objects of numbers, booleans and strings.

std::optional<std::string> JsonValue(const std::string& json, const std::string& key)
{
    // The colon has to follow the key's closing quote directly, and the first match in the text
    // wins, with no regard to nesting.
    const std::string quoted = "\"" + key + "\":";
    const size_t at = json.find(quoted);
    if (at == std::string::npos)
        return std::nullopt;
    size_t begin = json.find_first_not_of(" \t\r\n", at + quoted.size());
    if (begin == std::string::npos)
        return std::nullopt;
    if (json[begin] == '"') {
        // A quoted value comes back without its quotes and ends at the next one: backslash escapes
        // are not understood.
        const size_t end = json.find('"', begin + 1);
        return end == std::string::npos ? std::nullopt : std::optional(json.substr(begin + 1, end - begin - 1));
    }
    // A bare value runs to the next comma, brace or line end. If none follows, end is npos and
    // substr takes the rest of the text.
    const size_t end = json.find_first_of(",}\r\n", begin);
    std::string value = json.substr(begin, end - begin);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    return value;
}

// Gives nullopt for a missing key and for text holding other characters than digits and minus,
// such as 1.5 or true, so callers choose between value_or and a comparison that fails on nullopt.
std::optional<int64_t> JsonInt(const std::string& json, const std::string& key)
{
    const auto value = JsonValue(json, key);
    if (!value || value->empty() || value->find_first_not_of("-0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(*value);
}

// A missing key compares equal to neither literal and falls through to nullopt.
std::optional<bool> JsonBool(const std::string& json, const std::string& key)
{
    const auto value = JsonValue(json, key);
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    return std::nullopt;
}

// Two digits make one byte, so "0a1" gives the single byte 0x0A and the odd digit is dropped.
// Writing the bound as i + 1 keeps an empty string from wrapping below zero.
Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ReadText(const fs::path& path)
{
    const Bytes bytes = ReadWholeFile(path.string());
    return std::string(bytes.begin(), bytes.end());
}

// Returns file stems in sorted order and at least one element: the verdict test calls front()
// without a check and searches with binary_search. With the error_code overloads, a directory that
// cannot be opened leads to kAbsent and not to an exception.
std::vector<std::string> CorpusNames()
{
    std::vector<std::string> names;
    std::error_code error;
    if (!fs::is_directory(kCorpus / "tga", error))
        return {kAbsent};
    for (const auto& entry : fs::directory_iterator(kCorpus / "tga", error))
        if (entry.path().extension() == ".tga")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    if (names.empty())
        names.push_back(kAbsent);
    return names;
}

// Files on which the filter and the reference part ways, and why the filter is right to.
struct Verdict {
    // Takes the place of the outcome derived from the reference, and Load must return exactly this
    // code.
    int32_t status;
    const char* reason;
};

// Keyed by file stem. An entry with STATUS_SUCCESS still demands the full set of rows, equal to
// the reference's; the others allow just a matching beginning.
const std::map<std::string, Verdict> kVerdicts = {
    {"ext_gdkpixbuf_empty-file", {STATUS_READ_FAILED, "no 18-byte header"}},
    {"ext_gdkpixbuf_androstanrezeptor", {STATUS_READ_FAILED, "no pixel data after the header"}},
    {"ext_gdkpixbuf_overflow", {STATUS_READ_FAILED, "RLE data ends before the first row is whole"}},
    {"ext_imagers_overfull-image", {STATUS_READ_FAILED, "no RLE data at all"}},
    {"ext_imagers_slice-copy-length", {STATUS_READ_FAILED, "no RLE data at all"}},
    {"ext_pillow_cross_scan_line_truncated", {STATUS_READ_FAILED, "RLE data ends inside the last row"}},
    {"ext_pillow_p_8", {STATUS_READ_FAILED, "the file ends inside its image ID, which is read, not skipped"}},
    {"ext_imagers_sixteen-bit-gray-colormap", {STATUS_BAD_FORMAT, "image type 0 is refused before the ID"}},
    {"ext_imagers_bad-color-map", {STATUS_BAD_FORMAT, "a colour-mapped image must have 8-bit pixels"}},
    {"ext_imagers_flip-zero-height", {STATUS_BAD_FORMAT, "colour-map type 2"}},
    {"ext_imagers_flip-zero-height2", {STATUS_BAD_FORMAT, "colour-map type 218"}},
    {"ext_imagers_orientation-zero-width", {STATUS_BAD_FORMAT, "image type 0"}},
    // Malformed in ways the filter does not look at: it converts no pixels.
    {"ext_gdkpixbuf_colormap-too-small", {STATUS_SUCCESS, "indices beyond the map are the host's affair"}},
    {"ext_gdkpixbuf_dos", {STATUS_BAD_FORMAT, "its 12 x 2 map bytes are read first, and the file ends inside them"}},
    {"ext_gdkpixbuf_rle-too-many-pixels", {STATUS_SUCCESS, "packets past the last pixel are never needed"}},
    {"ext_gdkpixbuf_rle-too-many-pixels-2", {STATUS_SUCCESS, "packets past the last pixel are never needed"}},
};

// Rounds up to the nearest depth in the list, which must stay ascending for the first hit to be
// the smallest: 15 gives 16, 0 gives 1, and anything above 32 is held to 32.
int32_t LoadableDepth(int64_t depth)
{
    for (int32_t candidate : {1, 4, 8, 16, 24, 32})
        if (candidate >= depth)
            return candidate;
    return 32;
}

class Corpus : public ::testing::TestWithParam<std::string> {};

// Checks one file in stages: the reference against itself and the header helpers, then Info, then
// Load's status and rows, and last the palette. Expected values come from the reference unless
// kVerdicts has an entry for the file.
TEST_P(Corpus, RowsMatchTheReference)
{
    const std::string name = GetParam();
    if (name == kAbsent)
        GTEST_SKIP() << "no corpus at " << kCorpus.string() << ": nothing to compare with";
    const std::string path = (kCorpus / "tga" / (name + ".tga")).string();
    const std::string json = ReadText(kCorpus / "ref" / (name + ".json"));
    // Without this stop, an empty text would have no "error" key and so count as a parsed header
    // full of zeros.
    ASSERT_FALSE(json.empty()) << "no reference for " << name;
    const Bytes referenceRows = ReadWholeFile((kCorpus / "ref" / (name + ".rows")).string());

    const bool parsed = !JsonValue(json, "error").has_value();
    const auto verdict = kVerdicts.find(name);
    const bool complete = parsed && JsonBool(json, "rows_complete").value_or(false);
    SCOPED_TRACE(verdict == kVerdicts.end()
                     ? std::string("as the reference says")
                     : std::string("expected ") + TgaStatusName(verdict->second.status) + ": " + verdict->second.reason);

    // For a file the reference could not parse these all stay 0, which lets the checks below run
    // on it too: the row size then compares 0 with 0.
    const int64_t width = parsed ? JsonInt(json, "width").value_or(0) : 0;
    const int64_t height = parsed ? JsonInt(json, "height").value_or(0) : 0;
    const int64_t depth = parsed ? JsonInt(json, "depth").value_or(0) : 0;
    const int64_t imageType = parsed ? JsonInt(json, "image_type").value_or(0) : 0;
    const int64_t descriptor = parsed ? JsonInt(json, "descriptor").value_or(0) : 0;
    const int64_t rowBytes = parsed ? JsonInt(json, "row_bytes").value_or(0) : 0;
    // Pixels take whole bytes and rows carry no padding: 5 pixels of 15 bits make 5 * ((15 + 7) /
    // 8) = 10 bytes.
    ASSERT_EQ(rowBytes, width * ((depth + 7) / 8)) << "the reference's own row size";
    // The reference finds the colour map and the pixels where TgaFormat.h's rules put them
    // (a colour-mapped file with a map length has its map, whatever its map-type byte says).
    const Bytes file = ReadWholeFile(path);
    // TgaReadHeader is given a pointer and no length, so the size has to be checked first.
    if (parsed && file.size() >= TGA_HEADER_SIZE) {
        const TgaHeader header = TgaReadHeader(file.data());
        // The optional is compared as it is: a key missing from the reference fails here and does
        // not pass as 0.
        EXPECT_EQ(JsonInt(json, "cmap_bytes"), static_cast<int64_t>(TgaColourMapBytes(&header)));
        EXPECT_EQ(JsonInt(json, "pixel_data_offset"), static_cast<int64_t>(TgaPixelsOffset(&header)));
    }

    // What fltInfo says of the header, where it takes it, agrees with the reference.
    kernel_test::Reset();
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    const int32_t infoStatus = Info(path, info);
    if (!parsed) {
        EXPECT_EQ(infoStatus, STATUS_FAILURE) << "a file without a header";
    }
    if (infoStatus == STATUS_SUCCESS) {
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        EXPECT_EQ(info.bitsPerPixel, depth);
        // Types 9, 10 and 11 are the run-length encoded forms of 1, 2 and 3.
        EXPECT_EQ(info.formatId, imageType > 8 ? FORMAT_TGA_RLE : FORMAT_TGA);
        // Bits 4 and 5 of the descriptor give the origin. 0x28 masks to 0x20 and means top left;
        // the other three combinations, 0x30 among them, are expected as bottom left.
        EXPECT_EQ(info.viewPerspective, (descriptor & 0x30) == 0x20 ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT);
    }

    // The bitmap as a host would set it up from the header.
    Bitmap bitmap = MakeBitmap(static_cast<int32_t>(infoStatus == STATUS_SUCCESS ? info.width : width),
                               static_cast<int32_t>(infoStatus == STATUS_SUCCESS ? info.height : height),
                               LoadableDepth(depth));
    // A filler that is neither black nor a grey ramp, so that an entry Load left alone cannot pass
    // for one it set to 0.
    std::memset(bitmap.palette, 0x5A, sizeof bitmap.palette);
    LoadOptions options;
    options.rowBytes = static_cast<size_t>(rowBytes);
    kernel_test::Reset();
    const LoadResult loaded = Load(path, bitmap, options);
    // Asked before the status is looked at, so it holds for loads that fail as well.
    EXPECT_TRUE(NothingLeaked());

    Bytes delivered;
    for (const auto& row : loaded.rows)
        delivered.insert(delivered.end(), row.bytes.begin(), row.bytes.end());
    // A verdict goes first, then the reference's own result. STATUS_FAILURE here means failure of
    // some kind, which is why the branch below compares with EXPECT_LE when there is no verdict.
    const int32_t expected = verdict != kVerdicts.end() ? verdict->second.status
                             : complete                  ? STATUS_SUCCESS
                                                         : STATUS_FAILURE;
    if (expected == STATUS_SUCCESS) {
        EXPECT_EQ(loaded.status, STATUS_SUCCESS) << TgaStatusName(loaded.status);
        EXPECT_EQ(loaded.rows.size(), static_cast<size_t>(height));
        EXPECT_TRUE(delivered == referenceRows) << "rows differ from the reference";
    } else {
        if (verdict != kVerdicts.end()) {
            EXPECT_EQ(loaded.status, expected) << TgaStatusName(loaded.status);
        } else {
            EXPECT_LE(loaded.status, STATUS_FAILURE) << "a file the reference cannot finish must fail";
        }
        // Every whole row the file holds is delivered, and they are the reference's.
        const size_t wholeRows = rowBytes > 0 ? referenceRows.size() / static_cast<size_t>(rowBytes) : 0;
        if (loaded.status == STATUS_READ_FAILED && rowBytes > 0) {
            EXPECT_EQ(loaded.rows.size(), wholeRows);
        }
        // A refused format must be noticed before the first row goes out.
        if (loaded.status == STATUS_BAD_FORMAT) {
            EXPECT_TRUE(loaded.rows.empty());
        }
        // Has to stop the test before std::equal, which takes no end for the second range and
        // would read past the reference rows.
        ASSERT_LE(delivered.size(), referenceRows.size());
        EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), referenceRows.begin()))
            << "the rows delivered before the failure differ from the reference";
    }
    // Rows must arrive in order from 0 without gaps, in failed loads too; the joined bytes alone
    // would not show a wrong index.
    for (size_t i = 0; i < loaded.rows.size(); ++i)
        ASSERT_EQ(loaded.rows[i].index, static_cast<int32_t>(i));

    // The palette, where the map was read, against the reference's reading of the map.
    if (!parsed || bitmap.colourCount == -1)
        return;
    const int64_t first = JsonInt(json, "cmap_first_index").value_or(0);
    const int64_t length = JsonInt(json, "cmap_length").value_or(0);
    const Bytes map = FromHex(JsonValue(json, "cmap_bgra_hex").value_or(""));
    const bool mapped = imageType == 1 || imageType == 9;
    if (mapped && !map.empty()) {
        // The palette has 256 entries, so a map of 300 is expected to report 256.
        EXPECT_EQ(bitmap.colourCount, std::min<int64_t>(length, 256));
        // Guards the pointer arithmetic below, which reads four bytes per entry in the order blue,
        // green, red, reserved.
        ASSERT_GE(map.size(), static_cast<size_t>(length) * 4);
        for (int64_t i = 0; i < std::min<int64_t>(length, 256); ++i) {
            const uint8_t* want = map.data() + 4 * i;
            const PaletteEntry& got = bitmap.palette[i];
            // Entries below the map's first index are expected to be zero, and the rest sit at
            // their own index in the reference's bytes. With first 2 and length 5, entries 0 and 1
            // are black and entry 2 is compared with bytes 8 to 11.
            const bool black = i < first;
            EXPECT_EQ(got.blue, black ? 0 : want[0]) << "entry " << i;
            EXPECT_EQ(got.green, black ? 0 : want[1]) << "entry " << i;
            EXPECT_EQ(got.red, black ? 0 : want[2]) << "entry " << i;
            EXPECT_EQ(got.reserved, black ? 0 : want[3]) << "entry " << i;
        }
    }
    // Images without a colour map at 8 bits or fewer need a palette that maps index i to grey
    // level i. The whole 256 entries are checked whatever the depth, but not the reserved byte.
    const bool greyRamp = (imageType == 3 || imageType == 11 || imageType == 2 || imageType == 10) && depth <= 8;
    if (greyRamp) {
        for (int i = 0; i < 256; ++i)
            EXPECT_TRUE(bitmap.palette[i].blue == i && bitmap.palette[i].green == i && bitmap.palette[i].red == i)
                << "grey entry " << i;
    }
}

// Catches a verdict whose key is misspelt or whose file has gone, which the per-file test would
// not notice because it looks up just the names it finds.
TEST(CorpusVerdicts, EachNamesAFileOfTheCorpus)
{
    const std::vector<std::string> names = CorpusNames();
    if (names.front() == kAbsent)
        GTEST_SKIP() << "no corpus at " << kCorpus.string();
    for (const auto& [name, verdict] : kVerdicts)
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name << ": " << verdict.reason;
}

// GoogleTest accepts only letters, digits and underscores in a test name, while stems here contain
// hyphens. The conversion affects the displayed name; GetParam still returns the stem from which
// the paths are built.
INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(CorpusNames()),
                         [](const ::testing::TestParamInfo<std::string>& param) { return SafeTestName(param.param); });

} // namespace
