// The files of tests/fail: each must make fltLoad fail with the status its name gives.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;
namespace fs = std::filesystem;

namespace {

const fs::path kFailFolder = TGA_FAIL_DIR;

// "image-id-cut-short.read-failed.tga" wants STATUS_READ_FAILED.
std::string WantedStatusName(const fs::path& file)
{
    // Dropping ".tga" leaves a second extension: "image-id-cut-short.read-failed.tga" gives
    // ".read-failed", which becomes STATUS_READ_FAILED.
    const std::string inner = file.stem().extension().string();
    if (inner.size() < 2)
        return "";
    std::string name = "STATUS_";
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char ch : inner.substr(1))
        name += ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return name;
}

// Rounds up to the next depth in the list: 15 gives 16, 0 gives 1, and anything above 32 gives 32.
int32_t LoadableDepth(int32_t depth)
{
    for (int32_t candidate : {1, 4, 8, 16, 24, 32})
        if (candidate >= depth)
            return candidate;
    return 32;
}

} // namespace

TEST(FailFolder, EveryFileFailsWithTheStatusItsNameGives)
{
    std::vector<fs::path> files;
    std::error_code error;
    // Given an error code, a missing folder yields an empty range instead of throwing, so the
    // count below reports it.
    for (const auto& entry : fs::directory_iterator(kFailFolder, error))
        if (entry.path().extension() == ".tga")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    // A folder that went missing or lost its files must not pass for one whose files all fail.
    ASSERT_GE(files.size(), 20u) << "files in " << kFailFolder.string();

    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string wanted = WantedStatusName(file);
        ASSERT_NE(wanted, "") << "no status in the name";
        ASSERT_NE(wanted, "STATUS_SUCCESS") << "a file here must fail";
        const Bytes bytes = ReadWholeFile(file.string());
        // Header bytes 12 to 15 hold width and height, low byte first: 0x2C, 0x01 is 44 + 256 =
        // 300. A file shorter than the 18-byte header gets a 1 x 1 bitmap of 24 bits.
        const int32_t width = bytes.size() >= 18 ? bytes[12] | bytes[13] << 8 : 1;
        const int32_t height = bytes.size() >= 18 ? bytes[14] | bytes[15] << 8 : 1;
        const int32_t depth = bytes.size() >= 18 ? bytes[16] : 24;
        for (int32_t readBufferSize : {1, 8192}) {
            // Made anew for each buffer size, since a load can change the bitmap.
            Bitmap bitmap = MakeBitmap(width, height, LoadableDepth(depth));
            kernel_test::Reset();
            const LoadResult loaded = Load(file.string(), bitmap, {.readBufferSize = readBufferSize, .rowBytes = 0});
            EXPECT_STREQ(TgaStatusName(loaded.status), wanted.c_str()) << "read buffer " << readBufferSize;
            // Strictly less, so a file whose header gives height 0 cannot pass here.
            EXPECT_LT(loaded.rows.size(), static_cast<size_t>(height)) << "a failing load never delivers every row";
            EXPECT_TRUE(NothingLeaked());
        }
    }
}
