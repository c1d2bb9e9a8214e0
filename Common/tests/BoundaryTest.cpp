// The host boundary: exported names, record layout, null requests, host bytes left alone.
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;

#ifndef _WIN32 // a DLL's exports are read by the build machine's objdump (windows/CheckExports.cmake)
// Runs nm on the built library and compares the whole set of names, so an extra export fails the
// test just as a missing one does. A mangled C++ name fails too, because the names must match
// letter for letter.
TEST(Boundary, ExportsExactlyTheThreeEntryPoints)
{
    const std::string command = std::string("nm -D --defined-only ") + TGA_FILTER_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    std::array<char, 512> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        std::string text(line.data());
        // fgets keeps the newline. It has to go, along with trailing blanks, before rfind looks
        // for the last space, or that space could be one after the name.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        // The name follows the last space and the type letter stands just before that space. In
        // "0000000000001139 T fltInfo" the last space is at 18, the type is the character at 17
        // and the name starts at 19. Without a space the type is empty and space + 1 wraps to 0,
        // so the whole line is taken as a name.
        const size_t space = text.rfind(' ');
        const std::string type = space != std::string::npos && space >= 2 ? text.substr(space - 1, 1) : "";
        // Version nodes (type A) are not symbols a host can call.
        if (type != "A")
            names.insert(text.substr(space + 1));
    }
    // A zero exit status shows that nm itself ran through, so a wrong set of names cannot be put
    // down to a failed command.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"fltInfo", "fltLoad", "fltSave"}));
}
#endif

TEST(Boundary, NullRequestsAreRefusedWithoutAnyServiceCall)
{
    kernel_test::Reset();
    // All services are recorded, so the empty list at the end proves that the null check comes
    // before the first kernel call.
    kernel_test::StartRecording(kernel_test::kAllServices);
    EXPECT_EQ(fltInfo(nullptr), STATUS_NULL_ARGUMENT);
    EXPECT_EQ(fltLoad(nullptr), STATUS_NULL_ARGUMENT);
    EXPECT_EQ(fltSave(nullptr), STATUS_NULL_ARGUMENT);
    EXPECT_TRUE(kernel_test::StopRecording().empty());
}

TEST(Boundary, NullPointersInsideRequestsAreRefusedBeforeAnythingElse)
{
    kernel_test::Reset();
    kernel_test::StartRecording(kernel_test::kAllServices);

    // Value-initialised, so the pointers in the request are null and the handle is the one field
    // with a value.
    FilterInfoRequest info{};
    info.fileHandle = 12345; // never touched
    EXPECT_EQ(fltInfo(&info), STATUS_NULL_ARGUMENT);

    Bitmap bitmap = MakeBitmap(4, 4, 2); // a bad depth must not be looked at first
    FilterLoadRequest load{};
    load.fileName = "/nonexistent";
    load.bitmap = &bitmap;
    EXPECT_EQ(fltLoad(&load), STATUS_NULL_ARGUMENT) << "null row callback";
    load.bitmap = nullptr;
    load.rowCallback = [](void*, Bitmap*, uint8_t*, int32_t, int32_t, int32_t, void*) -> int32_t { return 1; };
    EXPECT_EQ(fltLoad(&load), STATUS_NULL_ARGUMENT) << "null bitmap";

    SaveHost host(2, 2, 24);
    // Each pass starts from a fresh request and clears one pointer, so each of the four is shown
    // to be refused by itself while the other three are set.
    for (int missing = 0; missing < 4; ++missing) {
        FilterSaveRequest save = host.Request(TempPath("never-created.tga"), 7, false);
        if (missing == 0) save.bitmap = nullptr;
        if (missing == 1) save.beginCallback = nullptr;
        if (missing == 2) save.endCallback = nullptr;
        if (missing == 3) save.rowCallback = nullptr;
        EXPECT_EQ(fltSave(&save), STATUS_NULL_ARGUMENT) << "missing pointer " << missing;
        EXPECT_EQ(save.saveFlags, 0x5);
    }
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(kernel_test::StopRecording().empty());
    // The refusal must come before the output is opened, so no empty file may be left behind.
    EXPECT_FALSE(std::filesystem::exists(TempPath("never-created.tga")));
}

// Every record is surrounded and filled with a sentinel; after real calls, only the
// filter's own fields may differ.
namespace {
// Neither 0x00 nor 0xFF, so a stray clear or fill of a host byte shows up.
constexpr uint8_t kSentinel = 0xA5;

// Overwrites padding as well as fields, so OnlyFieldsChanged can check every byte of the record.
// Anything the call needs must be set after this.
template <typename Record>
void FillSentinel(Record& record)
{
    std::memset(&record, kSentinel, sizeof record);
}

// Bytes of `record` outside [offset, offset + size) of each listed field must still be sentinel.
template <typename Record>
::testing::AssertionResult OnlyFieldsChanged(const Record& record, std::initializer_list<std::pair<size_t, size_t>> fields)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    // Goes byte by byte and reports the first offender. Each pair is an offset and a size: {4, 8}
    // lets bytes 4 to 11 differ and holds byte 12 to the sentinel.
    for (size_t i = 0; i < sizeof record; ++i) {
        bool filterField = false;
        for (const auto& [offset, size] : fields)
            filterField = filterField || (i >= offset && i < offset + size);
        if (!filterField && bytes[i] != kSentinel)
            return ::testing::AssertionFailure() << "host byte " << i << " changed to " << int(bytes[i]);
    }
    return ::testing::AssertionSuccess();
}
} // namespace

TEST(Boundary, HostFieldsAreLeftAlone)
{
    // An RLE colour-mapped file touches every field fltInfo and fltLoad write.
    TgaBuilder file = ColourMapped(3, 2, 4, 24, true);
    // One run packet: the high bit of 0x85 marks a run, the low bits give 5 + 1 = 6 pixels, and
    // all take index 1. That fills the 3 x 2 image.
    file.pixels = {0x85, 0x01};
    const std::string path = WriteTempFile("sentinel.tga", file.Build());

    FileInfo info;
    FillSentinel(info);
    ASSERT_EQ(Info(path, info), STATUS_SUCCESS);
    // Each pair may span several neighbouring fields, starting at the one it names. A change to
    // the record layout means these sizes must be worked out again.
    EXPECT_TRUE(OnlyFieldsChanged(info, {{offsetof(FileInfo, formatId), 16}, {offsetof(FileInfo, imageSize), 8},
                                         {offsetof(FileInfo, compressionName), 40},
                                         {offsetof(FileInfo, viewPerspective), 12}}));

    Bitmap bitmap;
    FillSentinel(bitmap);
    // These three fields are the test's own input, written over the sentinel. That is why the
    // check after the load lists 12 bytes from width as allowed to differ.
    bitmap.width = 3;
    bitmap.height = 2;
    bitmap.bitsPerPixel = 8;
    std::memset(bitmap.palette, kSentinel, sizeof bitmap.palette);
    FilterLoadRequest load;
    FillSentinel(load);
    load.fileName = path.c_str();
    load.bitmap = &bitmap;
    load.rowCallback = [](void*, Bitmap*, uint8_t*, int32_t, int32_t, int32_t, void*) -> int32_t { return 1; };
    load.readBufferSize = 64;
    load.firstRow = 0;
    load.rowCount = 2;
    // Taken once the request is complete, so the comparison covers the inputs as well as the
    // sentinel bytes.
    const FilterLoadRequest before = load;
    ASSERT_EQ(fltLoad(&load), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&before, &load, sizeof load), 0) << "the load request is only read";
    // colourCount, viewPerspective, paletteFlag, and the palette the kernel copied (4 entries).
    EXPECT_TRUE(OnlyFieldsChanged(bitmap, {{offsetof(Bitmap, width), 12}, {offsetof(Bitmap, colourCount), 12},
                                           {offsetof(Bitmap, palette), 4 * sizeof(PaletteEntry)}}));

    SaveHost host(3, 2, 24);
    // The source's own depth field keeps the sentinel. The save must succeed all the same, with
    // the depth given in the request.
    FillSentinel(host.source);
    host.source.width = 3;
    host.source.height = 2;
    host.source.viewPerspective = VIEW_BOTTOM_LEFT;
    FilterSaveRequest save = host.Request(TempPath("sentinel-out.tga"), 24, true);
    // The fill below wipes the request, so the pointers the save needs are kept here and put back
    // afterwards.
    const char* name = save.fileName;
    void* value1 = save.callbackValue1;
    auto begin = save.beginCallback;
    auto end = save.endCallback;
    auto row = save.rowCallback;
    FillSentinel(save);
    save.fileName = name;
    save.bitmap = &host.source;
    save.bitsPerPixel = 24;
    save.formatId = FORMAT_TGA_RLE;
    save.callbackValue1 = value1;
    save.beginCallback = begin;
    save.endCallback = end;
    save.rowCallback = row;
    const Bitmap sourceBefore = host.source;
    ASSERT_EQ(fltSave(&save), STATUS_SUCCESS);
    // The ranges cover what the test wrote after the fill, such as the file name and bitmap
    // pointers in the first 16 bytes. All other bytes must still hold the sentinel.
    EXPECT_TRUE(OnlyFieldsChanged(save, {{offsetof(FilterSaveRequest, fileName), 16},
                                         {offsetof(FilterSaveRequest, bitsPerPixel), 12},
                                         {offsetof(FilterSaveRequest, callbackValue1), 8},
                                         {offsetof(FilterSaveRequest, beginCallback), 24}}));
    EXPECT_EQ(std::memcmp(&sourceBefore, &host.source, sizeof(Bitmap)), 0) << "the source bitmap is only read";
    EXPECT_TRUE(NothingLeaked());
}
