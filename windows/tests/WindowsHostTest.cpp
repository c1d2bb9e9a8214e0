// The host library's Windows side: the filter found beside the library, UTF-8 names made UTF-16,
// saves that replace a file whole or leave it, and picture pages from VirtualAlloc.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TgaHost.h"
// After the library's headers: windows.h defines macros named as the filter's statuses.
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Opens the host with no filter path for the length of a test. A constructor cannot use ASSERT, so
// a failed open only records a failure here and each test checks host.host itself before going on.
// Pass it by reference, as Save does: a copy would close the same handle twice.
struct Host {
    TgaHost* host = nullptr;
    Host()
    {
        TgaHostError error{};
        host = TgaHostOpen(nullptr, &error);
        EXPECT_NE(host, nullptr) << error.message;
    }
    ~Host() { TgaHostClose(host); }
};

// A folder of its own for each test, under the system's temporary folder.
fs::path Folder(const std::string& name)
{
    // The non-ASCII folder name puts every path built on it through the UTF-8 conversion. Clearing
    // the folder first lets the tests count its entries from zero, whatever an earlier run left;
    // two tests must not share a name.
    const fs::path folder = fs::temp_directory_path() / fs::path(u8"tga-windows-\u00e4\u65e5") / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string Utf8(const fs::path& path)
{
    // path.string() would go through the ANSI code page on Windows and could fail on these names,
    // so the UTF-8 bytes are copied one by one from char8_t to char.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The caller frees the picture. Red and blue both depend on the seed, so pictures with different
// seeds differ in every pixel: at x 5, y 2, seed 1 gives 6, 6, 1, 250 and seed 2 gives 7, 6, 2,
// 250.
TgaPicture Gradient(int32_t width, int32_t height, uint8_t seed)
{
    TgaPicture picture{};
    TgaHostError error{};
    EXPECT_EQ(TgaPictureAllocate(&picture, width, height, TGA_FORM_RGBA, 0, &error), TGA_HOST_OK) << error.message;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = picture.pixels + static_cast<int64_t>(y) * picture.stride + x * 4;
            p[0] = static_cast<uint8_t>(x + seed);
            p[1] = static_cast<uint8_t>(y * 3);
            p[2] = seed;
            p[3] = static_cast<uint8_t>(255 - x);
        }
    return picture;
}

bool SamePixels(const TgaPicture& a, const TgaPicture& b)
{
    if (a.width != b.width || a.height != b.height || a.form != b.form)
        return false;
    // Only the pixel bytes of a row are compared, 37 * 4 = 148 for a 37-wide RGBA picture, so the
    // two strides may differ and padding does not count.
    const size_t row = static_cast<size_t>(a.width) * static_cast<size_t>(TgaFormChannels(a.form));
    for (int32_t y = 0; y < a.height; ++y)
        if (std::memcmp(a.pixels + static_cast<int64_t>(y) * a.stride, b.pixels + static_cast<int64_t>(y) * b.stride,
                        row) != 0)
            return false;
    return true;
}

// The order of directory_iterator is unspecified, so a test that expects several names would have
// to sort them first.
std::vector<std::string> Entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(Utf8(entry.path().filename()));
    return names;
}

int32_t Save(const Host& host, const TgaPicture& picture, const std::string& path, TgaHostError& error)
{
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    // 32 bits a pixel keep the alpha that Gradient varies, which the comparison after loading
    // needs.
    options.depth = 32;
    options.rle = 1;
    return TgaHostSave(host.host, &picture, path.c_str(), &options, &error);
}

TEST(WindowsHost, FindsTheFilterBesideTheLibrary)
{
    Host host;
    ASSERT_NE(host.host, nullptr);
    // The cast to char8_t makes fs::path read the bytes as UTF-8 instead of the ANSI code page.
    const fs::path filter(reinterpret_cast<const char8_t*>(TgaHostFilterPath(host.host)));
    EXPECT_EQ(filter.filename(), fs::path("tgafilter.dll"));
    EXPECT_TRUE(fs::is_regular_file(filter));
}

TEST(WindowsHost, ANamedFilterThatIsMissingFailsWithTheSystemsWords)
{
    TgaHostError error{};
    EXPECT_EQ(TgaHostOpen("C:\\no\\such\\folder\\tgafilter.dll", &error), nullptr);
    EXPECT_EQ(error.code, TGA_HOST_ERROR_LIBRARY);
    // The match stops at the colon and space before the system's own words, which vary with the
    // language of Windows.
    EXPECT_NE(std::string(error.message).find("cannot load the filter: C:\\no\\such\\folder\\tgafilter.dll: "),
              std::string::npos)
        << error.message;
}

// A UTF-8 name with letters outside every ANSI code page, saved, replaced and loaded back.
TEST(WindowsHost, SavesReplaceAFileWholeUnderAUtf8Name)
{
    Host host;
    ASSERT_NE(host.host, nullptr);
    const fs::path folder = Folder("replace");
    const fs::path name(u8"bild-\u00e4\u00f6-\u65e5\u672c-\u0416.tga");
    const std::string path = Utf8(folder / name);
    TgaPicture first = Gradient(37, 11, 1);
    TgaPicture second = Gradient(37, 11, 2);
    TgaHostError error{};
    ASSERT_EQ(Save(host, first, path, error), TGA_HOST_OK) << error.message;
    ASSERT_EQ(Save(host, second, path, error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(Entries(folder), std::vector<std::string>{Utf8(name)}) << "a temporary is left";

    TgaLoadOptions load;
    TgaLoadOptionsInit(&load);
    // SamePixels also compares the form, so the load has to ask for the RGBA that Gradient made.
    load.form = TGA_LOAD_RGBA;
    TgaPicture loaded{};
    ASSERT_EQ(TgaHostLoad(host.host, path.c_str(), &load, &loaded, &error), TGA_HOST_OK) << error.message;
    EXPECT_TRUE(SamePixels(loaded, second));
    TgaPictureFree(&loaded);
    TgaPictureFree(&first);
    TgaPictureFree(&second);
}

TEST(WindowsHost, ANoClobberOutputLeavesAnExistingFileAsItWas)
{
    const fs::path folder = Folder("noclobber");
    const std::string path = Utf8(folder / "kept.tga");
    { std::FILE* f = _wfopen((folder / "kept.tga").c_str(), L"wb"); ASSERT_NE(f, nullptr); std::fputs("old", f); std::fclose(f); }
    TgaOutputRules rules;
    TgaOutputRulesInit(&rules);
    rules.noClobber = 1;
    TgaHostError error{};
    EXPECT_EQ(TgaOutputCreate(path.c_str(), &rules, &error), nullptr);
    EXPECT_STREQ(error.message, "exists; not replaced");
    // Three bytes are the "old" written above; a file truncated on opening would have size 0.
    EXPECT_EQ(fs::file_size(folder / "kept.tga"), 3u);
}

TEST(WindowsHost, AFailedSaveLeavesNoFileAndSaysWhy)
{
    Host host;
    ASSERT_NE(host.host, nullptr);
    const fs::path folder = Folder("missing");
    // "not-here" is never created, so the save has no folder to write in, and the empty listing
    // below shows that it was not made either.
    const std::string path = Utf8(folder / "not-here" / "out.tga");
    TgaPicture picture = Gradient(4, 4, 3);
    TgaHostError error{};
    EXPECT_NE(Save(host, picture, path, error), TGA_HOST_OK);
    EXPECT_NE(std::string(error.message).find("cannot create a file in"), std::string::npos) << error.message;
    EXPECT_TRUE(Entries(folder).empty());
    TgaPictureFree(&picture);
}

// A discarded output takes its temporary with it; a committed one replaces a read-only file never.
TEST(WindowsHost, ADiscardedOutputLeavesNothingAndAReadOnlyFileIsNotReplaced)
{
    const fs::path folder = Folder("discard");
    TgaHostError error{};
    TgaOutput* output = TgaOutputCreate(Utf8(folder / "new.tga").c_str(), nullptr, &error);
    ASSERT_NE(output, nullptr) << error.message;
    EXPECT_EQ(Entries(folder).size(), 1u); // the temporary
    TgaOutputDiscard(output);
    EXPECT_TRUE(Entries(folder).empty());

    const fs::path locked = folder / "locked.tga";
    { std::FILE* f = _wfopen(locked.c_str(), L"wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(TgaOutputCreate(Utf8(locked).c_str(), nullptr, &error), nullptr);
    EXPECT_NE(std::string(error.message).find("cannot replace it"), std::string::npos) << error.message;
    // Made writable again so that the remove_all of the next run's Folder does not meet a
    // read-only file.
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// 64 MiB of pixels come from VirtualAlloc, zeroed.
TEST(WindowsHost, LargePicturesAreZeroedPages)
{
    TgaPicture picture{};
    TgaHostError error{};
    ASSERT_EQ(TgaPictureAllocate(&picture, 4096, 4096, TGA_FORM_RGBA, 0, &error), TGA_HOST_OK) << error.message;
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(picture.pixels, &region, sizeof region), 0u);
    EXPECT_EQ(region.Type, static_cast<DWORD>(MEM_PRIVATE));
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
    bool zero = true;
    // A step just under 4096 reads at least one byte in every 4 KiB page, and being odd it falls
    // on all four channels in turn, with about 16,400 reads instead of 67,108,864.
    for (int64_t i = 0; i < int64_t{4096} * 4096 * 4; i += 4093)
        zero = zero && picture.pixels[i] == 0;
    EXPECT_TRUE(zero);
    TgaPictureFree(&picture);
}

} // namespace
