// Saves through the host library's pipeline: the filter's bytes reach every target unchanged
// but for the declared descriptor and an image ID after the header, the postage stamp,
// extension area and footer follow them, top-left files load as bottom-left ones do, and
// options that cannot be kept are refused before anything is written.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImgKernelFiles.h"
#include "HostTestSupport.h"
#include "SaveTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;
namespace kt = kernel_test;
namespace fs = std::filesystem;
using namespace save_test;

namespace {

// A fixed date, so that saves made at different moments compare byte for byte.
constexpr int64_t kSaveTime = 1700000000;

// The form each depth is saved from in these tests: what that depth keeps whole.
int32_t FormFor(int32_t depth)
{
    // 16 bits gets the four-channel form although it keeps five bits of a channel, because its top
    // bit still holds one bit of alpha. 8 bits stores palette indices, and 24 bits has no place
    // for alpha.
    return depth == 8 ? TGA_FORM_INDEXED : depth == 24 ? TGA_FORM_RGB : TGA_FORM_RGBA;
}

// Row y of the picture as a file of `depth` bits stores it, worked out here pixel by pixel.
Bytes StoredRow(const TgaPicture& p, int32_t y, int32_t depth)
{
    // The row grows to width * depth / 8 bytes, with no padding at its end. It is raw pixel data:
    // run-length packing is left to fltSave, so the same row serves raw and RLE saves.
    Bytes row;
    for (int32_t x = 0; x < p.width; ++x) {
        const uint8_t* in = p.pixels + y * p.stride + static_cast<int64_t>(x) * p.channels;
        // Pictures without a fourth channel count as opaque, which is what 16-bit and 32-bit files
        // are expected to store for them.
        const uint8_t alpha = p.channels == 4 ? in[3] : 255;
        switch (depth) {
        case 8: row.push_back(in[0]); break;
        case 16: {
            // Five bits for each colour, red highest. Red 255, green 128, blue 8 with alpha below
            // 128 give 31 << 10 | 16 << 5 | 1 = 0x7E01, stored low byte first as 01 7E. Alpha of
            // 128 or more adds the alpha bit.
            const unsigned v = (unsigned{in[0]} >> 3) << 10 | (unsigned{in[1]} >> 3) << 5 | (unsigned{in[2]} >> 3) |
                               (alpha >= 128 ? unsigned{TGA_SIXTEEN_BIT_ALPHA} : 0u);
            row.push_back(static_cast<uint8_t>(v & 0xFF));
            row.push_back(static_cast<uint8_t>(v >> 8));
            break;
        }
        // The picture holds red, green, blue and the file blue, green, red, hence the reversed
        // indices here and in the 32-bit case.
        case 24: row.insert(row.end(), {in[2], in[1], in[0]}); break;
        default: row.insert(row.end(), {in[2], in[1], in[0], alpha}); break;
        }
    }
    // Calls for different rows share nothing, so rows may be asked for in any order; the postage
    // stamp test picks out single ones.
    return row;
}

// What fltSave writes for the picture into a plain (unbuffered) kernel file, handed the rows
// by the test's own host: top row first in memory (VIEW_TOP_LEFT, a bottom-left file) or
// declared bottom row first (VIEW_BOTTOM_LEFT, so the top row is written first).
Bytes FilterBytes(const TgaPicture& p, int32_t depth, bool rle, int32_t view, const char* fileName)
{
    // rows[y] is row y of the picture whichever view is asked for. The view passed here changes
    // what the filter is told about the rows, not how this loop fills them.
    SaveHost host(p.width, p.height, depth, view);
    for (int32_t y = 0; y < p.height; ++y)
        host.rows[static_cast<size_t>(y)] = StoredRow(p, y, depth);
    // The clearing must come before the colour table is filled. With a palette shorter than the
    // table, the entries beyond it then stay zero instead of holding whatever was in memory, which
    // would make the compared bytes vary.
    std::memset(&host.context, 0, sizeof host.context);
    // The first and third channels change places on the way into the table, and the fourth member
    // is set to 0, so the palette's alpha does not reach the filter through here.
    for (int32_t i = 0; i < p.paletteSize; ++i)
        host.context.colourTable[i] = PaletteEntry{p.palette[i][2], p.palette[i][1], p.palette[i][0], 0};
    FilterSaveRequest request = host.Request(fileName, depth, rle);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns Bytes. A failed save is reported and the function carries
    // on.
    EXPECT_EQ(fltSave(&request), STATUS_SUCCESS);
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // Size and pointer start at 0 and null, so a name with no bytes to hand back gives an empty
    // result; StreamFileSaves relies on that for its stream files. The bytes are copied before
    // returning, since the caller may then remove the file they came from.
    KernelMemoryFileBytes(fileName, &bytes, &size);
    return Bytes(bytes, bytes + size);
}

// Runs the save into a memory file of its own. The name is made before the save and removed after
// it, which is harmless to the result because the other overload has already copied the bytes out.
Bytes FilterBytes(const TgaPicture& p, int32_t depth, bool rle, int32_t view)
{
    char sink[KERNEL_MEMORY_NAME_CAPACITY];
    EXPECT_EQ(KernelCreateMemorySink(0, sink), 1);
    Bytes bytes = FilterBytes(p, depth, rle, view, sink);
    KernelRemoveMemoryFile(sink);
    return bytes;
}

// The defaults with the time pinned. Callers keep the result in a local variable, because
// TgaSaveOptions holds a pointer to the metadata and the object must outlive the saves that use
// it.
TgaMetadata FixedDate()
{
    TgaMetadata metadata;
    TgaMetadataInit(&metadata);
    metadata.time = kSaveTime;
    return metadata;
}

// ===================================================================== the bytes of a save

struct FormCase {
    // Also goes into the names of the files SaveBytes writes, so two cases with one name would
    // write to the same paths.
    std::string name;
    int32_t depth;
    bool rle;
    // TGA_SAVE_BOTTOM_LEFT or TGA_SAVE_TOP_LEFT: an option of the host library, not one of the
    // VIEW_ values the filter takes.
    int32_t origin;
};

// GoogleTest finds this by argument-dependent lookup and uses it when it prints a parameter. It
// has to stay in the namespace of the type, or the case would be shown as raw bytes.
void PrintTo(const FormCase& c, std::ostream* out)
{
    *out << c.name;
}

// Four depths, raw and RLE, two origins: 4 * 2 * 2 = 16 cases, from 8_raw_bottom_left to
// 32_rle_top_left. Both SaveBytes and StreamFileSaves draw on this list, so a depth added here is
// tested in both.
std::vector<FormCase> EveryForm()
{
    std::vector<FormCase> cases;
    for (const int32_t depth : {8, 16, 24, 32})
        for (const bool rle : {false, true})
            for (const int32_t origin : {TGA_SAVE_BOTTOM_LEFT, TGA_SAVE_TOP_LEFT})
                cases.push_back({.name = std::to_string(depth) + (rle ? "_rle" : "_raw") +
                                         (origin == TGA_SAVE_TOP_LEFT ? "_top_left" : "_bottom_left"),
                                 .depth = depth,
                                 .rle = rle,
                                 .origin = origin});
    return cases;
}

class SaveBytes : public ::testing::TestWithParam<FormCase> {};

// Every target gets the same file: the filter's own bytes (written unbuffered by the filter
// for the test's host) with the descriptor declared, and the extension area and footer after.
TEST_P(SaveBytes, EveryTargetGetsTheFilterBytesDeclaredAndEnded)
{
    // At 32 bits the raw pixels come to 331 * 4 * 1000 = 1,324,000 bytes, against 1,048,576 in a
    // MiB. A smaller picture would leave the passing on of several blocks untried.
    const FormCase& c = GetParam();
    // Taller than a MiB at 32 bits, so that the kernel file hands on several blocks.
    const Picture source = MakePicture(331, 1000, FormFor(c.depth), static_cast<uint32_t>(c.depth));
    const TgaPicture& p = source.picture;
    // The same metadata object serves the memory, path, writer and descriptor saves below. Without
    // its fixed time, two saves on either side of a second's change would differ in the extension
    // area.
    const TgaMetadata metadata = FixedDate();
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = c.depth;
    options.rle = c.rle ? 1 : 0;
    options.origin = c.origin;
    options.metadata = &metadata;

    const bool topLeft = c.origin == TGA_SAVE_TOP_LEFT;
    // The views look crossed but are right: a top-left file needs the top row written first, and
    // the filter does that when its rows are declared VIEW_BOTTOM_LEFT.
    const Bytes filterBytes = FilterBytes(p, c.depth, c.rle, topLeft ? VIEW_BOTTOM_LEFT : VIEW_TOP_LEFT);
    Bytes expected = filterBytes;
    // The filter is expected to leave the descriptor at zero. If it ever set bits there,
    // overwriting the byte below would hide them, so the test stops here instead.
    ASSERT_EQ(expected[TGA_DESCRIPTOR_AT], 0);
    // Alpha bits in a pixel go in the low part: 8 for 32-bit files, 1 for 16-bit ones, 0 for the
    // rest. The origin bit is added for top-left files.
    expected[TGA_DESCRIPTOR_AT] = static_cast<uint8_t>((c.depth == 32 ? 8 : c.depth == 16 ? 1 : 0) |
                                                       (topLeft ? TGA_DESCRIPTOR_TOP_TO_BOTTOM : 0));

    const Bytes memory = SaveToMemory(p, options);
    // The size is asserted first because std::equal reads expected.size() bytes from memory, and
    // the footer is found by counting back from its end. kTrailerSize covers the extension area
    // and the footer together.
    ASSERT_EQ(memory.size(), expected.size() + kTrailerSize);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin())) << c.name;
    // The extension area starts right where the filter's bytes end, so its offset equals their
    // count. From here on the memory save is the yardstick for the other targets.
    EXPECT_EQ(TgaReadU32(memory.data() + memory.size() - TGA_FOOTER_SIZE + TGA_FOOTER_EXTENSION_OFFSET_AT),
              expected.size());

    const std::string path = TempPath("every-target-" + c.name + ".tga");
    TgaHostError error{};
    ASSERT_EQ(TgaHostSave(Host(), &p, path.c_str(), &options, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(ReadWholeFile(path), memory);

    Collector stream;
    ASSERT_EQ(TgaHostSaveWriter(Host(), &p, &options, Collector::Write, &stream, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(stream.bytes, memory);
    // However large the file, one call of the writer may be handed at most one stream block.
    EXPECT_LE(stream.largest, uint64_t{KERNEL_STREAM_BLOCK_SIZE});

    const std::string byDescriptor = TempPath("every-target-fd-" + c.name + ".tga");
    // Opened for writing only, so the save has to manage without reading back what it wrote.
    // O_TRUNC clears what an earlier run may have left, which would otherwise spoil the
    // comparison.
    const int descriptor = open(byDescriptor.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(TgaHostSaveDescriptor(Host(), &p, &options, descriptor, &error), TGA_HOST_OK) << error.message;
    // The test opened the descriptor and closes it itself, before the file is read back by its
    // path.
    close(descriptor);
    EXPECT_EQ(ReadWholeFile(byDescriptor), memory);

    // Plain: the filter's bytes alone, the descriptor saying only the origin (bottom-left:
    // exactly the filter's bytes).
    TgaSaveOptions plain;
    // No metadata is set here, though the other saves carry it: a plain save has no extension area
    // to put it in, and SaveRefusal's plain_metadata case shows the two together being refused.
    TgaSaveOptionsInit(&plain);
    plain.depth = c.depth;
    plain.rle = options.rle;
    plain.plain = 1;
    plain.origin = c.origin;
    // Starts from the filter's bytes and not from expected, whose descriptor already declares
    // alpha bits. A plain 32-bit file leaves those at 0.
    Bytes plainExpected = filterBytes;
    plainExpected[TGA_DESCRIPTOR_AT] = topLeft ? TGA_DESCRIPTOR_TOP_TO_BOTTOM : 0;
    EXPECT_EQ(SaveToMemory(p, plain), plainExpected);
    EXPECT_TRUE(NothingLeaked());
}

INSTANTIATE_TEST_SUITE_P(Forms, SaveBytes, ::testing::ValuesIn(EveryForm()), NameOfCase<FormCase>);

// The filter's save into a stream file, whatever its block size, writes the bytes it writes
// into a plain file.
TEST(StreamFileSaves, EqualThoseOfAPlainFile)
{
    // One test runs the 16 forms with four block sizes each, 64 stream saves, so the failure
    // message has to name the form and the block size.
    for (const FormCase& c : EveryForm()) {
        const Picture source = MakePicture(97, 41, FormFor(c.depth), 5u + static_cast<uint32_t>(c.depth));
        const int32_t view = c.origin == TGA_SAVE_TOP_LEFT ? VIEW_BOTTOM_LEFT : VIEW_TOP_LEFT;
        const Bytes plain = FilterBytes(source.picture, c.depth, c.rle, view);
        // Blocks of 1 and 7 bytes cut through the header and through pixels of two, three and four
        // bytes, so a write that must be split or joined is exercised. 0 names no size of its own,
        // and the bound on the largest write is skipped for it below.
        for (const uint64_t blockSize : {uint64_t{1}, uint64_t{7}, uint64_t{4096}, uint64_t{0}}) {
            Collector target;
            char name[KERNEL_STREAM_NAME_CAPACITY];
            // The stream file keeps the address of target, so target is declared first and the
            // file is removed within the same turn of the loop.
            ASSERT_EQ(KernelCreateTargetStreamFile(Collector::Write, &target, blockSize, name), 1);
            const Bytes buffered = FilterBytes(source.picture, c.depth, c.rle, view, name);
            EXPECT_TRUE(buffered.empty()); // a stream file holds nothing to read back
            // Starts at a value other than the expected 0, so the check below passes only if
            // KernelStreamFileResult has filled it in.
            int32_t systemError = -1;
            uint64_t delivered = 0;
            // The result is asked for by name, so this must come before the stream file is
            // removed.
            ASSERT_EQ(KernelStreamFileResult(name, &systemError, &delivered), 1);
            KernelRemoveStreamFile(name);
            EXPECT_EQ(systemError, 0);
            // The count the stream reports is checked apart from the bytes the target collected,
            // so a wrong count shows even when the contents are right.
            EXPECT_EQ(delivered, plain.size());
            EXPECT_EQ(target.bytes, plain) << c.name << ", blocks of " << blockSize;
            if (blockSize != 0) {
                EXPECT_LE(target.largest, blockSize);
            }
        }
    }
    EXPECT_TRUE(NothingLeaked());
}

// ===================================================================== what follows the pixels

const uint8_t* ExtensionOf(const Bytes& file)
{
    // The footer has a fixed size and ends the file, so it is found from the back, and its offset
    // field then leads to the extension area. The file must hold at least a footer and have an
    // extension area; an offset of 0 would point at the header. The result points into the vector,
    // which must stay alive and unchanged while it is used.
    const uint8_t* footer = file.data() + file.size() - TGA_FOOTER_SIZE;
    return file.data() + TgaReadU32(footer + TGA_FOOTER_EXTENSION_OFFSET_AT);
}

// Reads a fixed-size text field up to its first NUL, or up to capacity if there is none, so a
// field that lacks its NUL cannot make the read run on into the next one. "job 42" in a longer
// field comes back as six characters.
std::string TextAt(const uint8_t* at, size_t capacity)
{
    const auto* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, capacity));
}

TEST(Extension, EveryFieldStandsWhereTheFormatPutsIt)
{
    const Picture source = MakePicture(9, 4, TGA_FORM_RGBA, 3);
    // The values below differ from one another and mostly sit at the limits of their fields, so
    // that a field written at the wrong place or cut short shows up as a wrong value.
    TgaMetadata metadata = FixedDate();
    metadata.author = "Ada Lovelace, Analytical Engines";
    // 80 characters is the longest comment line allowed; SaveRefusal's comment_81 case tries one
    // more. The string is a named variable because metadata keeps a pointer to its text.
    const std::string longest(80, 'x');
    metadata.comments[0] = "first line";
    // An empty line between filled ones has to keep its place: the later lines must not move up.
    metadata.comments[1] = "";
    metadata.comments[2] = longest.c_str();
    metadata.comments[3] = "~ last ~";
    metadata.jobName = "job 42";
    // The greatest hours a 16-bit field can hold. Minutes are also at their limit, since 60 is
    // refused.
    metadata.jobHours = 65535;
    metadata.jobMinutes = 59;
    metadata.jobSeconds = 7;
    metadata.aspectNumerator = 4;
    metadata.aspectDenominator = 3;
    // 22 / 10 is a gamma of 2.2, within the 0.0 to 10.0 that a save accepts.
    metadata.gammaNumerator = 22;
    metadata.gammaDenominator = 10;
    metadata.hasKeyColour = 1;
    // Four different bytes in red, green, blue, alpha order, so that any two of them changing
    // places alters the 32-bit value checked below.
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    std::copy(key, key + 4, metadata.keyColour);
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = 32;
    options.metadata = &metadata;
    const Bytes file = SaveToMemory(source.picture, options);

    const uint8_t* footer = file.data() + file.size() - TGA_FOOTER_SIZE;
    EXPECT_EQ(TextAt(footer + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE_SIZE), TGA_FOOTER_SIGNATURE);
    // TextAt stops at the first NUL and cannot tell whether the field's last byte is one, so the
    // byte is checked by itself.
    EXPECT_EQ(footer[TGA_FOOTER_SIGNATURE_AT + TGA_FOOTER_SIGNATURE_SIZE - 1], 0);
    EXPECT_EQ(TgaReadU32(footer + TGA_FOOTER_DEVELOPER_OFFSET_AT), 0u);
    const uint8_t* area = ExtensionOf(file);
    // Without a postage stamp nothing stands between the extension area and the footer. It is an
    // ASSERT because the checks that follow read through area.
    ASSERT_EQ(area, footer - TGA_EXTENSION_SIZE);
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_SIZE_AT), TGA_EXTENSION_SIZE);
    EXPECT_EQ(TextAt(area + TGA_EXTENSION_AUTHOR_AT, TGA_EXTENSION_TEXT_SIZE), metadata.author);
    // The lines lie at a fixed stride whatever their length, so line i starts i *
    // TGA_EXTENSION_COMMENT_SIZE bytes into the comments.
    for (int i = 0; i < TGA_EXTENSION_COMMENT_LINES; ++i)
        EXPECT_EQ(TextAt(area + TGA_EXTENSION_COMMENTS_AT + i * TGA_EXTENSION_COMMENT_SIZE, TGA_EXTENSION_COMMENT_SIZE),
                  metadata.comments[i]);
    // Every text ends in a NUL within its field.
    EXPECT_EQ(area[TGA_EXTENSION_COMMENTS_AT + 3 * TGA_EXTENSION_COMMENT_SIZE - 1], 0);

    // The stored date is expected in local time, so the test breaks the same moment down with
    // localtime_r. Test and library share the process and so its time zone, whatever that is.
    const std::time_t when = kSaveTime;
    std::tm local{};
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    // Month, day, year, hour, minute, second, in the order of the file. struct tm counts months
    // from 0 and years from 1900: tm_mon 10 becomes 11, and tm_year 100 becomes 2000.
    const int date[] = {local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_DATE_AT + 2 * i), date[i]) << "date field " << i;
    EXPECT_EQ(TextAt(area + TGA_EXTENSION_JOB_AT, TGA_EXTENSION_TEXT_SIZE), "job 42");
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_JOB_TIME_AT), 65535);
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_JOB_TIME_AT + 2), 59);
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_JOB_TIME_AT + 4), 7);
    EXPECT_EQ(TextAt(area + TGA_EXTENSION_SOFTWARE_AT, TGA_EXTENSION_TEXT_SIZE), TGA_HOST_SOFTWARE_ID);
    // The version is stored as a hundred times its number: major 1, minor 5 would be 105. A space
    // as the letter after it means that there is none.
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_VERSION_AT), TGA_TEST_VERSION_MAJOR * 100 + TGA_TEST_VERSION_MINOR);
    EXPECT_EQ(area[TGA_EXTENSION_VERSION_LETTER_AT], ' ');
    EXPECT_EQ(TgaReadU32(area + TGA_EXTENSION_KEY_COLOUR_AT), 0x44112233u); // A, R, G, B from the top
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_PIXEL_ASPECT_AT), 4);
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_PIXEL_ASPECT_AT + 2), 3);
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_GAMMA_AT), 22);
    EXPECT_EQ(TgaReadU16(area + TGA_EXTENSION_GAMMA_AT + 2), 10);
    // In this format an offset of 0 says that the part is absent. No colour correction table,
    // postage stamp or scan line table is asked for here.
    EXPECT_EQ(TgaReadU32(area + TGA_EXTENSION_COLOUR_CORRECTION_AT), 0u);
    EXPECT_EQ(TgaReadU32(area + TGA_EXTENSION_POSTAGE_STAMP_AT), 0u);
    EXPECT_EQ(TgaReadU32(area + TGA_EXTENSION_SCAN_LINE_AT), 0u);
    EXPECT_EQ(area[TGA_EXTENSION_ATTRIBUTE_TYPE_AT], TGA_ATTRIBUTES_ALPHA);

    // The host library's facts read the same fields back.
    TgaFileFacts facts{};
    TgaHostError error{};
    ASSERT_EQ(TgaHostInfoMemory(Host(), file.data(), file.size(), &facts, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(facts.hasFooter, 1);
    EXPECT_EQ(facts.hasExtension, 1);
    // The offset is the start of the extension area, which with the footer makes up the last
    // kTrailerSize bytes of this file.
    EXPECT_EQ(facts.extensionOffset, file.size() - kTrailerSize);
    EXPECT_STREQ(facts.author, metadata.author);
    // Built from the same local time as the stored fields, so the facts' text must show the date
    // as stored, with no shift to another time zone.
    char expectedDate[40];
    std::strftime(expectedDate, sizeof expectedDate, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_STREQ(facts.date, expectedDate);
    char software[64];
    // The minor version takes two digits here, so 105 in the file reads as 1.05.
    std::snprintf(software, sizeof software, "%s %d.%02d", TGA_HOST_SOFTWARE_ID, TGA_TEST_VERSION_MAJOR,
                  TGA_TEST_VERSION_MINOR);
    EXPECT_STREQ(facts.software, software);
    EXPECT_EQ(facts.attributeBits, 8);
    EXPECT_TRUE(NothingLeaked());
}

// The date a save stores: the caller's, else SOURCE_DATE_EPOCH (how tools are asked for
// reproducible output, as package builds do), else the time of the save.
std::time_t StoredDate(const Bytes& file)
{
    // Undoes the split into six 16-bit fields two bytes apart, taking 1 from the month and 1900
    // from the year as struct tm wants them. ExtensionOf's needs apply: the file must have an
    // extension area.
    const uint8_t* area = ExtensionOf(file);
    std::tm stored{};
    stored.tm_mon = TgaReadU16(area + TGA_EXTENSION_DATE_AT) - 1;
    stored.tm_mday = TgaReadU16(area + TGA_EXTENSION_DATE_AT + 2);
    stored.tm_year = TgaReadU16(area + TGA_EXTENSION_DATE_AT + 4) - 1900;
    stored.tm_hour = TgaReadU16(area + TGA_EXTENSION_DATE_AT + 6);
    stored.tm_min = TgaReadU16(area + TGA_EXTENSION_DATE_AT + 8);
    stored.tm_sec = TgaReadU16(area + TGA_EXTENSION_DATE_AT + 10);
    // The file does not say whether daylight saving time held. -1 makes mktime work it out from
    // the zone; 0 would put dates in summer an hour off in zones that change their clocks.
    stored.tm_isdst = -1;
    return std::mktime(&stored);
}

TEST(Extension, WithoutMetadataTheDateIsThatOfTheSave)
{
    // The value is copied because the pointer from getenv may go stale once the environment is
    // changed. Afterwards epoch is used just to tell whether the variable was set at all.
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    const std::string kept = epoch != nullptr ? epoch : "";
    unsetenv("SOURCE_DATE_EPOCH");
    const Picture source = MakePicture(3, 2, TGA_FORM_RGB, 4);
    // The file keeps whole seconds, and so does std::time, so the stored date must lie between the
    // two readings, both ends included.
    const std::time_t before = std::time(nullptr);
    const Bytes file = SaveToMemory(source.picture, DefaultSaveOptions());
    const std::time_t after = std::time(nullptr);
    const std::time_t when = StoredDate(file);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    const uint8_t* area = ExtensionOf(file);
    // The extension area is there even without metadata, with an empty author and a key colour of
    // 0.
    EXPECT_EQ(TextAt(area + TGA_EXTENSION_AUTHOR_AT, TGA_EXTENSION_TEXT_SIZE), "");
    EXPECT_EQ(TgaReadU32(area + TGA_EXTENSION_KEY_COLOUR_AT), 0u);

    // The last argument 1 replaces a value that is already set; with 0 the later setenv calls
    // would change nothing.
    setenv("SOURCE_DATE_EPOCH", "1766620800", 1);
    EXPECT_EQ(StoredDate(SaveToMemory(source.picture, DefaultSaveOptions())), 1766620800);
    // The variable is still set during this save, so the check shows which of the two dates wins.
    const TgaMetadata dated = FixedDate();
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.metadata = &dated;
    EXPECT_EQ(StoredDate(SaveToMemory(source.picture, options)), dated.time) << "the caller's date comes first";
    // Text that cannot be read as a number must give the time of the save again, not a date of 0.
    // The earlier values of the variable lie before now, so the lower bound alone tells the cases
    // apart.
    setenv("SOURCE_DATE_EPOCH", "not a number", 1);
    const std::time_t now = std::time(nullptr);
    EXPECT_GE(StoredDate(SaveToMemory(source.picture, DefaultSaveOptions())), now)
        << "a date that is no number is not taken";
    // Put back for tests that run later in this process. A variable that was missing is unset and
    // not set to empty text, which is a different state. The checks above are EXPECTs, so a failed
    // one still gets here.
    if (epoch != nullptr)
        setenv("SOURCE_DATE_EPOCH", kept.c_str(), 1);
    else
        unsetenv("SOURCE_DATE_EPOCH");
}

struct AlphaCase {
    std::string name;
    int32_t form;
    int32_t depth;
    bool transparentEntry; // an indexed picture's palette entry 0 is transparent
    // What the descriptor's low bits must hold: alpha bits in a stored pixel, which follow from
    // the depth alone.
    int32_t attributeBits;
    // What the extension area must say about those bits. Unlike the count, this depends on the
    // picture as well as on the depth.
    int32_t attributeType;
};

void PrintTo(const AlphaCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeclaredAlpha : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(DeclaredAlpha, TheDescriptorAndAttributeTypeSayWhatThePixelsHold)
{
    const AlphaCase& c = GetParam();
    Picture source = MakePicture(6, 3, c.form, 8);
    // Entry 0 is made transparent and the first pixel is set to use it, so the picture shows a
    // transparent pixel and does not merely own an unused entry.
    if (c.transparentEntry) {
        source.picture.palette[0][3] = 0;
        source.pixels[0] = 0;
    }
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = c.depth;
    const Bytes file = SaveToMemory(source.picture, options);
    // ExtensionOf counts back from the end of the file, so an empty or short result has to stop
    // the test here.
    ASSERT_GT(file.size(), kTrailerSize);
    // The options set no origin, so this also pins the default: a save is top-left unless told
    // otherwise.
    EXPECT_EQ(file[TGA_DESCRIPTOR_AT], c.attributeBits | TGA_DESCRIPTOR_TOP_TO_BOTTOM);
    EXPECT_EQ(ExtensionOf(file)[TGA_EXTENSION_ATTRIBUTE_TYPE_AT], c.attributeType);
}

// The cases fall into three groups. With alpha bits in the file and alpha in the picture the type
// is ALPHA; with alpha bits but an opaque picture it is RETAINED; at 8 and 24 bits, which store no
// alpha, it is NONE even for an RGBA picture. The two 32-bit palette cases differ in one
// transparent entry and get different types.
INSTANTIATE_TEST_SUITE_P(
    Forms, DeclaredAlpha,
    ::testing::Values(
        AlphaCase{.name = "rgba_32", .form = TGA_FORM_RGBA, .depth = 32, .transparentEntry = false, .attributeBits = 8,
                  .attributeType = TGA_ATTRIBUTES_ALPHA},
        AlphaCase{.name = "grey_alpha_32", .form = TGA_FORM_GREY_ALPHA, .depth = 32, .transparentEntry = false, .attributeBits = 8,
                  .attributeType = TGA_ATTRIBUTES_ALPHA},
        AlphaCase{.name = "rgb_32", .form = TGA_FORM_RGB, .depth = 32, .transparentEntry = false, .attributeBits = 8,
                  .attributeType = TGA_ATTRIBUTES_RETAINED},
        AlphaCase{.name = "opaque_palette_32", .form = TGA_FORM_INDEXED, .depth = 32, .transparentEntry = false, .attributeBits = 8,
                  .attributeType = TGA_ATTRIBUTES_RETAINED},
        AlphaCase{.name = "transparent_palette_32", .form = TGA_FORM_INDEXED, .depth = 32, .transparentEntry = true,
                  .attributeBits = 8, .attributeType = TGA_ATTRIBUTES_ALPHA},
        AlphaCase{.name = "rgba_16", .form = TGA_FORM_RGBA, .depth = 16, .transparentEntry = false, .attributeBits = 1,
                  .attributeType = TGA_ATTRIBUTES_ALPHA},
        AlphaCase{.name = "grey_16", .form = TGA_FORM_GREY, .depth = 16, .transparentEntry = false, .attributeBits = 1,
                  .attributeType = TGA_ATTRIBUTES_RETAINED},
        AlphaCase{.name = "rgba_24", .form = TGA_FORM_RGBA, .depth = 24, .transparentEntry = false, .attributeBits = 0,
                  .attributeType = TGA_ATTRIBUTES_NONE},
        AlphaCase{.name = "grey_8", .form = TGA_FORM_GREY, .depth = 8, .transparentEntry = false, .attributeBits = 0,
                  .attributeType = TGA_ATTRIBUTES_NONE},
        AlphaCase{.name = "indexed_8", .form = TGA_FORM_INDEXED, .depth = 8, .transparentEntry = false, .attributeBits = 0,
                  .attributeType = TGA_ATTRIBUTES_NONE}),
    NameOfCase<AlphaCase>);

// ===================================================================== the postage stamp

struct StampCase {
    std::string name;
    int32_t width, height, depth;
    int32_t origin;
    // The expected size of the stamp, written out by hand in the cases and not computed, so that
    // the library's rounding is checked against fixed numbers.
    int32_t stampWidth, stampHeight;
};

void PrintTo(const StampCase& c, std::ostream* out)
{
    *out << c.name;
}

class PostageStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(PostageStamp, HoldsThePicturesPixelsAsTheFileStoresThem)
{
    const StampCase& c = GetParam();
    const Picture source = MakePicture(c.width, c.height, FormFor(c.depth), 13);
    const TgaPicture& p = source.picture;
    // Both saves below must carry the same date, or their extension areas would differ by more
    // than the stamp's offset.
    const TgaMetadata metadata = FixedDate();
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = c.depth;
    options.origin = c.origin;
    options.metadata = &metadata;
    const Bytes without = SaveToMemory(p, options);
    options.thumbnail = 1;
    const Bytes with = SaveToMemory(p, options);

    // Pixels, extension area, stamp, footer: a stamp straight after the pixels is read by
    // GraphicsMagick as more pixel data.
    const size_t pixelBytes = static_cast<size_t>(c.depth / 8);
    // Taken from the save without a stamp, where what follows the pixels has the known size
    // kTrailerSize.
    const size_t pixelsEnd = without.size() - kTrailerSize;
    const size_t stampOffset = pixelsEnd + TGA_EXTENSION_SIZE;
    // One byte each for width and height come before the pixels. For the 64 x 32 stamp at 32 bits
    // that is 2 + 64 * 32 * 4 = 8194 bytes.
    const size_t stampSize = 2 + static_cast<size_t>(c.stampWidth * c.stampHeight) * pixelBytes;
    ASSERT_EQ(with.size(), without.size() + stampSize);
    EXPECT_TRUE(std::equal(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(pixelsEnd), without.begin()));
    const uint8_t* area = ExtensionOf(with);
    EXPECT_EQ(area, with.data() + pixelsEnd);
    EXPECT_EQ(TgaReadU32(area + TGA_EXTENSION_POSTAGE_STAMP_AT), stampOffset);
    // The stamp must reach exactly to the footer, with no gap or overlap.
    EXPECT_EQ(stampOffset + stampSize, with.size() - TGA_FOOTER_SIZE);

    const uint8_t* stamp = with.data() + stampOffset;
    // The sizes are asserted because the loops below step through the stamp by the expected width
    // and height.
    ASSERT_EQ(stamp[0], c.stampWidth);
    ASSERT_EQ(stamp[1], c.stampHeight);
    for (int32_t j = 0; j < c.stampHeight; ++j) {
        // Rows in the file's order; each pixel the picture's nearest the middle of its share.
        const int32_t stampRow = c.origin == TGA_SAVE_TOP_LEFT ? j : c.stampHeight - 1 - j;
        // Halves are avoided by doubling: the middle of share j lies at (2j + 1) / 2 shares. For
        // 301 rows brought down to 64, share 0 takes row 301 / 128 = 2 and share 63 takes row 127
        // * 301 / 128 = 298. When the sizes are equal this gives j itself, so a small picture is
        // copied whole.
        const Bytes row = StoredRow(p, (2 * stampRow + 1) * c.height / (2 * c.stampHeight), c.depth);
        for (int32_t i = 0; i < c.stampWidth; ++i) {
            // The same rule across the row: 200 columns brought down to 64 take column 200 / 128 =
            // 1 first and 127 * 200 / 128 = 198 last. The stamp is made of whole source pixels,
            // not averages, which is why the bytes can be compared exactly.
            const size_t x = static_cast<size_t>((2 * i + 1) * c.width / (2 * c.stampWidth));
            const uint8_t* got = stamp + 2 + (static_cast<size_t>(j * c.stampWidth + i)) * pixelBytes;
            ASSERT_TRUE(std::equal(got, got + pixelBytes, row.begin() + static_cast<std::ptrdiff_t>(x * pixelBytes)))
                << c.name << ": stamp pixel " << i << ", " << j;
        }
    }

    // The picture loads as it does without a stamp.
    TgaPicture a{}, b{};
    TgaHostError error{};
    ASSERT_EQ(TgaHostLoadMemory(Host(), with.data(), with.size(), nullptr, &a, &error), TGA_HOST_OK) << error.message;
    ASSERT_EQ(TgaHostLoadMemory(Host(), without.data(), without.size(), nullptr, &b, &error), TGA_HOST_OK);
    // Both files come from one picture, so the size of the first load serves for both.
    EXPECT_EQ(0, std::memcmp(a.pixels, b.pixels, static_cast<size_t>(a.stride * a.height)));
    TgaPictureFree(&a);
    TgaPictureFree(&b);
    EXPECT_TRUE(NothingLeaked());
}

// Pictures of at most 64 on both sides keep their size. Larger ones have their longer side brought
// to 64 and the other scaled with it: 30 x 301 gives 30 * 64 / 301 = 6 columns. The 1 x 1000 case
// would round to 0 columns and must still get 1.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PostageStamp,
    ::testing::Values(
        StampCase{.name = "small_whole_24", .width = 5, .height = 3, .depth = 24, .origin = TGA_SAVE_BOTTOM_LEFT,
                  .stampWidth = 5, .stampHeight = 3},
        StampCase{.name = "wide_32_top_left", .width = 200, .height = 100, .depth = 32, .origin = TGA_SAVE_TOP_LEFT,
                  .stampWidth = 64, .stampHeight = 32},
        StampCase{.name = "tall_16", .width = 30, .height = 301, .depth = 16, .origin = TGA_SAVE_BOTTOM_LEFT,
                  .stampWidth = 6, .stampHeight = 64},
        StampCase{.name = "square_indexed_8", .width = 70, .height = 70, .depth = 8, .origin = TGA_SAVE_BOTTOM_LEFT,
                  .stampWidth = 64, .stampHeight = 64},
        StampCase{.name = "thread_1xN_24", .width = 1, .height = 1000, .depth = 24, .origin = TGA_SAVE_TOP_LEFT,
                  .stampWidth = 1, .stampHeight = 64},
        StampCase{.name = "exactly_64_32", .width = 64, .height = 64, .depth = 32, .origin = TGA_SAVE_BOTTOM_LEFT,
                  .stampWidth = 64, .stampHeight = 64}),
    NameOfCase<StampCase>);

// ===================================================================== origins

TEST(TopLeft, FilesLoadToThePictureBottomLeftFilesGive)
{
    for (const int32_t depth : {8, 16, 24, 32}) {
        for (const bool rle : {false, true}) {
            // The sides differ and are odd, so that swapped width and height, or a middle row
            // handled wrongly when rows are turned over, would show.
            const Picture source = MakePicture(37, 29, FormFor(depth), 17);
            TgaSaveOptions options;
            TgaSaveOptionsInit(&options);
            options.depth = depth;
            options.rle = rle ? 1 : 0;
            options.origin = TGA_SAVE_BOTTOM_LEFT;
            const Bytes bottom = SaveToMemory(source.picture, options);
            options.origin = TGA_SAVE_TOP_LEFT;
            const Bytes top = SaveToMemory(source.picture, options);
            // Checks that the two files really differ in their declared origin, without which
            // equal pixels below would prove nothing.
            EXPECT_EQ(top[TGA_DESCRIPTOR_AT] & TGA_DESCRIPTOR_ORIGIN_BITS, TGA_DESCRIPTOR_TOP_TO_BOTTOM);
            EXPECT_EQ(bottom[TGA_DESCRIPTOR_AT] & TGA_DESCRIPTOR_ORIGIN_BITS, 0);
            TgaPicture a{}, b{};
            TgaHostError error{};
            ASSERT_EQ(TgaHostLoadMemory(Host(), top.data(), top.size(), nullptr, &a, &error), TGA_HOST_OK)
                << error.message;
            ASSERT_EQ(TgaHostLoadMemory(Host(), bottom.data(), bottom.size(), nullptr, &b, &error), TGA_HOST_OK);
            // Equal sizes are asserted first so that the comparison stays within both buffers.
            ASSERT_EQ(a.stride * a.height, b.stride * b.height);
            EXPECT_EQ(0, std::memcmp(a.pixels, b.pixels, static_cast<size_t>(a.stride * a.height)))
                << depth << (rle ? " RLE" : " raw");
            // What the depth keeps of the source comes back in its place.
            if (depth == 24 || depth == 32) {
                // The other depths are compared file against file alone. At 16 bits a channel
                // keeps five of its eight bits, so the source's values cannot all return.
                EXPECT_EQ(0, std::memcmp(a.pixels, source.pixels.data(), source.pixels.size()));
            }
            TgaFileFacts facts{};
            ASSERT_EQ(TgaHostInfoMemory(Host(), top.data(), top.size(), &facts, &error), TGA_HOST_OK);
            EXPECT_EQ(facts.topToBottom, 1);
            // This is the view reported on reading. It is not the one FilterBytes is given to
            // write such a file, which for a top-left file is VIEW_BOTTOM_LEFT.
            EXPECT_EQ(facts.viewPerspective, VIEW_TOP_LEFT);
            TgaPictureFree(&a);
            TgaPictureFree(&b);
        }
    }
    EXPECT_TRUE(NothingLeaked());
}

// ===================================================================== the image ID

struct ImageIdCase {
    std::string name;
    int32_t depth;
    bool rle;
    int32_t origin;
    bool thumbnail;
    // The raw bytes to store, at most 255 of them, with any zeros included; the length comes from
    // the vector and not from a NUL.
    Bytes id;
    // One whole line of the facts' text, without its line ends. It is a bare pointer, so the text
    // must outlive the case: a literal or a string with static lifetime.
    const char* factsLine; // what the facts' text says of the ID (tgatool info prints that text)
};

void PrintTo(const ImageIdCase& c, std::ostream* out)
{
    *out << c.name;
}

// Leaves out the terminating NUL, so "mapped" becomes an ID of exactly six bytes.
Bytes TextBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Every byte value, and then some: an ID of the greatest length.
Bytes EveryByte()
{
    // 7 and 256 have no common factor, so the steps do not repeat a value within the loop: i = 1
    // gives 8, i = 36 gives 253, and i = 37 gives 260, cut to 4. The first byte is then set to 0,
    // so the ID would look empty to code that treats it as a C string.
    Bytes id;
    for (int i = 0; i < TGA_MAX_ID_LENGTH; ++i)
        id.push_back(static_cast<uint8_t>((i * 7 + 1) & 0xFF));
    id[0] = 0;
    return id;
}

std::string Hex(const Bytes& bytes)
{
    std::string text;
    // Room for two digits and the NUL. The 02 in the format keeps leading zeros, so byte 1 becomes
    // "01" and the text has exactly two characters for a byte.
    char two[3];
    for (const uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

class ImageId : public ::testing::TestWithParam<ImageIdCase> {};

// A save with an image ID is the save without one with the ID after the header, its length in
// the header, and the offsets of what follows the pixels moved on by as much.
TEST_P(ImageId, FollowsTheHeaderAndMovesEverythingAfterIt)
{
    const ImageIdCase& c = GetParam();
    // Wider than 64, so in the cases with a stamp the stamp is a reduced one and not a copy of the
    // picture.
    const Picture source = MakePicture(70, 23, FormFor(c.depth), 47);
    const TgaPicture& p = source.picture;
    TgaMetadata metadata = FixedDate();
    metadata.author = "Ann Author";
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = c.depth;
    options.rle = c.rle ? 1 : 0;
    options.origin = c.origin;
    options.thumbnail = c.thumbnail ? 1 : 0;
    options.metadata = &metadata;
    // This save must come before the image ID is set: options points at metadata, so a change to
    // metadata reaches later saves without touching options.
    const Bytes without = SaveToMemory(p, options);
    metadata.imageId = c.id.data();
    metadata.imageIdLength = static_cast<int32_t>(c.id.size());
    const Bytes with = SaveToMemory(p, options);

    const auto shift = static_cast<uint32_t>(c.id.size());
    Bytes expected = without;
    // The header has a single byte for the length, which is where the limit of 255 comes from.
    expected[TGA_ID_LENGTH_AT] = static_cast<uint8_t>(c.id.size());
    // The insertion may move the vector's storage, so the pointers into expected are taken after
    // it. The twelve bytes of "Test content" move everything behind the header on by 12.
    expected.insert(expected.begin() + TGA_HEADER_SIZE, c.id.begin(), c.id.end());
    uint8_t* footer = expected.data() + expected.size() - TGA_FOOTER_SIZE;
    // The old offset plus the shift. The sum is also where the extension area now stands in
    // expected, so it is used next to find the stamp's field.
    const uint32_t extension = TgaReadU32(footer + TGA_FOOTER_EXTENSION_OFFSET_AT) + shift;
    TgaWriteU32(footer + TGA_FOOTER_EXTENSION_OFFSET_AT, extension);
    uint8_t* stampField = expected.data() + extension + TGA_EXTENSION_POSTAGE_STAMP_AT;
    // An offset of 0 means no stamp and has to stay 0. Adding the shift to it would declare a
    // stamp inside the file's early bytes.
    if (c.thumbnail) {
        ASSERT_NE(TgaReadU32(stampField), 0u);
        TgaWriteU32(stampField, TgaReadU32(stampField) + shift);
    } else {
        ASSERT_EQ(TgaReadU32(stampField), 0u);
    }
    EXPECT_EQ(with, expected) << c.name;

    // Every target carries it the same way.
    Collector stream;
    TgaHostError error{};
    ASSERT_EQ(TgaHostSaveWriter(Host(), &p, &options, Collector::Write, &stream, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(stream.bytes, with);
    const std::string path = TempPath("image-id-" + c.name + ".tga");
    ASSERT_EQ(TgaHostSave(Host(), &p, path.c_str(), &options, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(ReadWholeFile(path), with);

    // Read back: the ID in the facts, as tgatool info shows them, and the same pixels and stamp.
    TgaFileFacts facts{};
    ASSERT_EQ(TgaHostInfoMemory(Host(), with.data(), with.size(), &facts, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(facts.idLength, static_cast<int32_t>(c.id.size()));
    EXPECT_EQ(facts.hasExtension, 1);
    EXPECT_STREQ(facts.author, "Ann Author");
    // A file with an ID must give the reader nothing to complain about, which includes offsets
    // that were not moved on.
    EXPECT_STREQ(facts.problems, "");
    char text[8192];
    // The length returned must be smaller than the buffer, so that the search below covers a text
    // that was not cut off.
    ASSERT_LT(TgaFileFactsToText(&facts, "f.tga", text, sizeof text), sizeof text);
    // The line ends on both sides make this a match of the whole line: "image_id: pad" would not
    // be satisfied by a longer ID that begins the same way.
    EXPECT_NE(std::string(text).find(std::string("\n") + c.factsLine + "\n"), std::string::npos) << text;
    TgaPicture a{}, b{};
    ASSERT_EQ(TgaHostLoadMemory(Host(), with.data(), with.size(), nullptr, &a, &error), TGA_HOST_OK) << error.message;
    ASSERT_EQ(TgaHostLoadMemory(Host(), without.data(), without.size(), nullptr, &b, &error), TGA_HOST_OK);
    ASSERT_EQ(a.stride * a.height, b.stride * b.height);
    EXPECT_EQ(0, std::memcmp(a.pixels, b.pixels, static_cast<size_t>(a.stride * a.height)));
    // In an 8-bit file the colour map stands between the ID and the pixels, so a reader that
    // skipped the ID wrongly would spoil the palette too.
    EXPECT_EQ(a.paletteSize, b.paletteSize);
    EXPECT_EQ(0, std::memcmp(a.palette, b.palette, sizeof a.palette));
    TgaPictureFree(&a);
    TgaPictureFree(&b);
    if (c.thumbnail) {
        // a and b were released above and are filled anew here, so each load still has one
        // matching TgaPictureFree.
        ASSERT_EQ(TgaHostLoadPostageStampMemory(Host(), with.data(), with.size(), nullptr, &a, &error), TGA_HOST_OK)
            << error.message;
        ASSERT_EQ(TgaHostLoadPostageStampMemory(Host(), without.data(), without.size(), nullptr, &b, &error),
                  TGA_HOST_OK);
        EXPECT_EQ(a.width, facts.postageStampWidth);
        ASSERT_EQ(a.stride * a.height, b.stride * b.height);
        EXPECT_EQ(0, std::memcmp(a.pixels, b.pixels, static_cast<size_t>(a.stride * a.height)));
        TgaPictureFree(&a);
        TgaPictureFree(&b);
    }
    EXPECT_TRUE(NothingLeaked());
}

// Held in a constant because the case below stores the pointer from c_str(); a temporary string
// would be gone by the time the test reads it.
const std::string kEveryByteHex = "image_id_hex: " + Hex(EveryByte());

// The facts show an ID as text or as hex depending on its bytes. Zeros at the end are left out of
// the text, so the six-byte ID reads "pad" while its length stays 6. The single byte 0x01 and the
// ID with a zero at its front are shown in hex.
INSTANTIATE_TEST_SUITE_P(
    Forms, ImageId,
    ::testing::Values(
        ImageIdCase{.name = "text_24_raw", .depth = 24, .rle = false, .origin = TGA_SAVE_BOTTOM_LEFT,
                    .thumbnail = false, .id = TextBytes("Test content"), .factsLine = "image_id: Test content"},
        // The colour map follows the ID.
        ImageIdCase{.name = "text_8_rle_stamp", .depth = 8, .rle = true, .origin = TGA_SAVE_BOTTOM_LEFT,
                    .thumbnail = true, .id = TextBytes("mapped"), .factsLine = "image_id: mapped"},
        ImageIdCase{.name = "padded_32_top_left_stamp", .depth = 32, .rle = false, .origin = TGA_SAVE_TOP_LEFT,
                    .thumbnail = true, .id = Bytes{'p', 'a', 'd', 0, 0, 0}, .factsLine = "image_id: pad"},
        ImageIdCase{.name = "one_byte_16_rle", .depth = 16, .rle = true, .origin = TGA_SAVE_TOP_LEFT,
                    .thumbnail = false, .id = Bytes{0x01}, .factsLine = "image_id_hex: 01"},
        ImageIdCase{.name = "every_byte_255_24_rle", .depth = 24, .rle = true, .origin = TGA_SAVE_BOTTOM_LEFT,
                    .thumbnail = true, .id = EveryByte(), .factsLine = kEveryByteHex.c_str()}),
    NameOfCase<ImageIdCase>);

// ===================================================================== refusals

struct RefusalCase {
    std::string name;
    // Changes valid defaults into one refused combination. It gets the options as well as the
    // metadata because some faults lie in the options alone.
    std::function<void(TgaSaveOptions&, TgaMetadata&)> set;
    // A part of the message that must appear, so that a refusal for some other reason does not
    // pass.
    const char* words;
    bool metadataAtFault = true; // TgaMetadataCheck refuses it too
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class SaveRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SaveRefusal, IsAnArgumentErrorBeforeAnythingIsWritten)
{
    const RefusalCase& c = GetParam();
    const Picture source = MakePicture(4, 4, TGA_FORM_RGB, 2);
    TgaMetadata metadata;
    TgaMetadataInit(&metadata);
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    // Set before the case's own changes, so that a case can take the metadata away again, as
    // plain_thumbnail does.
    options.metadata = &metadata;
    c.set(options, metadata);
    TgaHostError error{};
    // For faults in the options the metadata itself must pass. In plain_thumbnail the pointer is
    // null by now, and no metadata is expected to be acceptable too.
    EXPECT_EQ(TgaMetadataCheck(options.metadata, &error), c.metadataAtFault ? TGA_HOST_ERROR_ARGUMENT : TGA_HOST_OK);
    if (c.metadataAtFault) {
        EXPECT_NE(std::string(error.message).find(c.words), std::string::npos) << error.message;
    }
    // The same fault must be refused with the same words by the check alone, by the save to a path
    // and by the save to a writer, so callers may check early or just save.
    EXPECT_EQ(TgaSaveOptionsCheck(&options, &error), TGA_HOST_ERROR_ARGUMENT);
    EXPECT_NE(std::string(error.message).find(c.words), std::string::npos) << error.message;
    const std::string folder = Folder("refused-" + c.name);
    const std::string path = folder + "/out.tga";
    EXPECT_EQ(TgaHostSave(Host(), &source.picture, path.c_str(), &options, &error), TGA_HOST_ERROR_ARGUMENT);
    EXPECT_NE(std::string(error.message).find(c.words), std::string::npos) << error.message;
    // The listing covers the whole folder and not just out.tga, so a temporary file left under
    // another name would be noticed.
    EXPECT_TRUE(Listing(folder).empty());
    Collector stream;
    EXPECT_EQ(TgaHostSaveWriter(Host(), &source.picture, &options, Collector::Write, &stream, &error),
              TGA_HOST_ERROR_ARGUMENT);
    // The writer must not be called even once, not even with an empty block.
    EXPECT_EQ(stream.calls, 0u);
    EXPECT_TRUE(NothingLeaked());
}

// These are one past the limits of 40, 80 and 255. They are constants with static lifetime because
// the cases put pointers to their contents into the metadata, which is read after the lambda has
// returned.
const std::string kLongText(41, 'a');
const std::string kLongComment(81, 'c');
const Bytes kLongImageId(256, 'i');

// The last member is left at true for faults in the metadata and given as false for those in the
// options. Each metadata case changes as little as it can from the defaults, so that one rule is
// broken at a time.
INSTANTIATE_TEST_SUITE_P(
    Options, SaveRefusal,
    ::testing::Values(
        RefusalCase{"author_41", [](TgaSaveOptions&, TgaMetadata& m) { m.author = kLongText.c_str(); },
                    "author holds at most 40 characters; this one has 41"},
        RefusalCase{"author_newline", [](TgaSaveOptions&, TgaMetadata& m) { m.author = "two\nlines"; },
                    "printable ASCII"},
        RefusalCase{"author_utf8", [](TgaSaveOptions&, TgaMetadata& m) { m.author = "Ren\xc3\xa9"; },
                    "printable ASCII"},
        RefusalCase{"comment_81", [](TgaSaveOptions&, TgaMetadata& m) { m.comments[3] = kLongComment.c_str(); },
                    "comment line 4 holds at most 80 characters"},
        RefusalCase{"job_name_41", [](TgaSaveOptions&, TgaMetadata& m) { m.jobName = kLongText.c_str(); },
                    "job name holds at most 40"},
        RefusalCase{"job_minutes_60", [](TgaSaveOptions&, TgaMetadata& m) { m.jobMinutes = 60; },
                    "job time's minutes runs from 0 to 59, not 60"},
        RefusalCase{"job_hours_negative", [](TgaSaveOptions&, TgaMetadata& m) { m.jobHours = -1; },
                    "job time's hours"},
        RefusalCase{"aspect_no_denominator",
                    [](TgaSaveOptions&, TgaMetadata& m) { m.aspectNumerator = 1; },
                    "pixel aspect ratio is a fraction"},
        RefusalCase{"aspect_no_numerator", [](TgaSaveOptions&, TgaMetadata& m) { m.aspectDenominator = 1; },
                    "pixel aspect ratio's width is 1 or more"},
        RefusalCase{"gamma_above_10",
                    [](TgaSaveOptions&, TgaMetadata& m) {
                        // 101 / 10 is 10.1, just above the limit, while both numbers fit their
                        // 16-bit fields.
                        m.gammaNumerator = 101;
                        m.gammaDenominator = 10;
                    },
                    "gamma runs from 0.0 to 10.0"},
        RefusalCase{"gamma_too_large",
                    [](TgaSaveOptions&, TgaMetadata& m) {
                        // 70000 does not fit a 16-bit field. The words expected are those about
                        // the fraction and not those about the range, although 70000 / 10 is also
                        // above 10.0.
                        m.gammaNumerator = 70000;
                        m.gammaDenominator = 10;
                    },
                    "gamma is a fraction"},
        RefusalCase{"key_colour_flag_2", [](TgaSaveOptions&, TgaMetadata& m) { m.hasKeyColour = 2; },
                    "hasKeyColour is 0 or 1"},
        RefusalCase{"image_id_256",
                    [](TgaSaveOptions&, TgaMetadata& m) {
                        // The array really has 256 bytes, so the length is the one thing wrong.
                        // The limit must be checked before the length is put into its single byte,
                        // where 256 would become 0.
                        m.imageId = kLongImageId.data();
                        m.imageIdLength = 256;
                    },
                    "image ID holds at most 255 bytes; this one has 256"},
        RefusalCase{"image_id_negative",
                    [](TgaSaveOptions&, TgaMetadata& m) {
                        // The pointer is valid here, so the refusal has to come from the length;
                        // the next case turns this round with a length and no bytes.
                        m.imageId = kLongImageId.data();
                        m.imageIdLength = -1;
                    },
                    "image ID holds at most 255 bytes; this one has -1"},
        RefusalCase{"image_id_null", [](TgaSaveOptions&, TgaMetadata& m) { m.imageIdLength = 3; },
                    "image ID has a length of 3 and no bytes"},
        RefusalCase{"origin_5", [](TgaSaveOptions& o, TgaMetadata&) { o.origin = 5; }, "origin is", false},
        RefusalCase{"depth_12", [](TgaSaveOptions& o, TgaMetadata&) { o.depth = 12; }, "TGA depth 12", false},
        RefusalCase{"plain_metadata", [](TgaSaveOptions& o, TgaMetadata&) { o.plain = 1; }, "plain save", false},
        RefusalCase{"origin_2", [](TgaSaveOptions& o, TgaMetadata&) { o.origin = 2; }, "origin is", false},
        RefusalCase{"origin_negative", [](TgaSaveOptions& o, TgaMetadata&) { o.origin = -1; }, "origin is", false},
        RefusalCase{"plain_thumbnail",
                    [](TgaSaveOptions& o, TgaMetadata&) {
                        // The metadata is taken away because a plain save with metadata is refused
                        // in words that would match too, and the thumbnail's own refusal would
                        // then go untested.
                        o.plain = 1;
                        o.metadata = nullptr;
                        o.thumbnail = 1;
                    },
                    "plain save", false}),
    NameOfCase<RefusalCase>);

} // namespace
