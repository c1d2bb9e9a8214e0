// Picture storage handed on from a freed picture to the next: zeroed as fresh storage is, large
// enough, never given to two pictures at once, also when threads allocate and free together.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TgaHost.h"

namespace {

struct Size {
    int32_t width, height, form;
};

bool AllZero(const TgaPicture& picture)
{
    const uint64_t bytes = static_cast<uint64_t>(picture.stride) * static_cast<uint64_t>(picture.height);
    return std::all_of(picture.pixels, picture.pixels + bytes, [](uint8_t b) { return b == 0; });
}

void Fill(TgaPicture& picture, uint8_t value)
{
    std::memset(picture.pixels, value, static_cast<size_t>(picture.stride) * static_cast<size_t>(picture.height));
}

// From calloc'd sizes through small-page and 2 MiB-aligned mappings, the second picture of each
// pair at the same size, smaller, larger and of another form.
const Size kSizes[] = {
    {100, 100, TGA_FORM_RGB},     {512, 512, TGA_FORM_RGBA},   {513, 511, TGA_FORM_RGB},
    {1024, 1024, TGA_FORM_RGBA},  {1000, 999, TGA_FORM_RGB},   {2048, 2048, TGA_FORM_RGBA},
    {2049, 1023, TGA_FORM_GREY},  {300, 7000, TGA_FORM_RGBA},
};

TEST(PictureStorage, APictureAfterAFreedOneIsZeroedWholeAndItsOwn)
{
    for (const Size& first : kSizes)
        for (const Size& second : kSizes) {
            TgaPicture a{}, b{}, c{};
            ASSERT_EQ(TgaPictureAllocate(&a, first.width, first.height, first.form, 0, nullptr), TGA_HOST_OK);
            Fill(a, 0xFF);
            TgaPictureFree(&a);
            ASSERT_EQ(TgaPictureAllocate(&b, second.width, second.height, second.form, 0, nullptr), TGA_HOST_OK);
            EXPECT_TRUE(AllZero(b)) << first.width << " x " << first.height << " freed, then " << second.width
                                    << " x " << second.height;
            Fill(b, 0x11); // every byte of it is writable
            // A third picture while the second lives: storage of its own.
            ASSERT_EQ(TgaPictureAllocate(&c, second.width, second.height, second.form, 0, nullptr), TGA_HOST_OK);
            const uint8_t* bEnd = b.pixels + b.stride * b.height;
            const uint8_t* cEnd = c.pixels + c.stride * c.height;
            EXPECT_TRUE(cEnd <= b.pixels || bEnd <= c.pixels) << "two live pictures share storage";
            EXPECT_TRUE(AllZero(c));
            Fill(c, 0x22);
            EXPECT_TRUE(std::all_of(b.pixels, b.pixels + (bEnd - b.pixels), [](uint8_t v) { return v == 0x11; }));
            TgaPictureFree(&c);
            TgaPictureFree(&b);
        }
}

TEST(PictureStorage, ThreadsAllocatingAndFreeingTogetherEachGetZeroedStorageOfTheirOwn)
{
    constexpr int kThreads = 8, kRounds = 60;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            std::mt19937 random(static_cast<uint32_t>(t));
            for (int round = 0; round < kRounds; ++round) {
                const Size& size = kSizes[random() % std::size(kSizes)];
                TgaPicture picture{};
                if (TgaPictureAllocate(&picture, size.width, size.height, size.form, 0, nullptr) != TGA_HOST_OK ||
                    !AllZero(picture)) {
                    ++failures[static_cast<size_t>(t)];
                    continue;
                }
                const auto mark = static_cast<uint8_t>(t + 1);
                Fill(picture, mark);
                std::this_thread::yield();
                const uint64_t bytes = static_cast<uint64_t>(picture.stride) * static_cast<uint64_t>(picture.height);
                if (static_cast<uint64_t>(std::count(picture.pixels, picture.pixels + bytes, mark)) != bytes)
                    ++failures[static_cast<size_t>(t)];
                TgaPictureFree(&picture);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

// Loads take storage a freed picture leaves without clearing it, as they write every byte:
// the picture must depend on the file alone, never on what the storage held.
namespace loads {

std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = testing::TempDir() + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }
    return path;
}

// A top-first file of `type` (1 mapped, 2 true colour, 10 RLE true colour) with varied pixels.
std::vector<uint8_t> File(int32_t width, int32_t height, uint8_t type, uint8_t bits)
{
    const bool mapped = type == 1;
    std::vector<uint8_t> bytes(18, 0);
    bytes[1] = mapped ? 1 : 0;
    bytes[2] = type;
    if (mapped) {
        bytes[5] = 0, bytes[6] = 1, bytes[7] = 24; // 256 entries of 24 bits
        for (int i = 0; i < 256; ++i)
            bytes.insert(bytes.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    }
    bytes[12] = uint8_t(width), bytes[13] = uint8_t(width >> 8);
    bytes[14] = uint8_t(height), bytes[15] = uint8_t(height >> 8);
    bytes[16] = bits;
    bytes[17] = 0x20 | (bits == 32 ? 8 : 0);
    const int32_t pixelBytes = bits / 8;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            if (type == 10)
                bytes.push_back(0); // a raw packet of one pixel
            for (int32_t c = 0; c < pixelBytes; ++c)
                bytes.push_back(uint8_t(x * 3 + y * 5 + c * 11 + (x * y >> 4)));
        }
    return bytes;
}

struct LoadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t threads;
    bool whole = true; // the file has every pixel, and loads
};

// The picture and status of a load after a picture of the load's own size, filled with
// `fill`, was freed.
std::pair<int32_t, std::vector<uint8_t>> LoadAfterFreed(TgaHost* host, const std::string& path,
                                                         const TgaFileFacts& facts, int32_t form, uint8_t fill,
                                                         int32_t threads)
{
    TgaPicture freed{};
    EXPECT_EQ(TgaPictureAllocate(&freed, facts.width, facts.height, form, 0, nullptr), TGA_HOST_OK);
    Fill(freed, fill);
    TgaPictureFree(&freed);
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = TGA_LOAD_RGB_OR_RGBA;
    options.threads = threads;
    TgaPicture picture{};
    const int32_t status = TgaHostLoad(host, path.c_str(), &options, &picture, nullptr);
    std::vector<uint8_t> pixels;
    if (status == TGA_HOST_OK) {
        EXPECT_EQ(picture.form, form);
        pixels.assign(picture.pixels, picture.pixels + picture.stride * picture.height);
    }
    TgaPictureFree(&picture);
    return {status, pixels};
}

TEST(PictureStorage, ALoadIntoAFreedPicturesStorageDependsOnTheFileAlone)
{
    TgaHost* host = TgaHostOpen(nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    std::vector<uint8_t> shortFile = File(1024, 1024, 2, 32);
    shortFile.resize(shortFile.size() / 2);
    // 4 MiB pictures take the kept storage cleared by hand before, 9 MiB ones its pages given back.
    const LoadCase cases[] = {
        {"32-bit raw", File(1024, 1024, 2, 32), 1},
        {"32-bit raw in parts", File(1024, 1024, 2, 32), 4},
        {"24-bit raw", File(1024, 1400, 2, 24), 1},
        {"32-bit RLE", File(1024, 1024, 10, 32), 1},
        {"8-bit mapped", File(1024, 1400, 1, 8), 3},
        {"16-bit raw", File(1600, 1024, 2, 16), 1},
        {"32-bit raw, large", File(1536, 1536, 2, 32), 2},
        {"32-bit raw, half the pixels", shortFile, 1, false},
    };
    for (const LoadCase& c : cases) {
        const std::string path = WriteFile("storage-load.tga", c.bytes);
        TgaFileFacts facts{};
        ASSERT_EQ(TgaHostInfo(host, path.c_str(), &facts, nullptr), TGA_HOST_OK) << c.name;
        const int32_t form = facts.bitsPerPixel == 32 ? TGA_FORM_RGBA : TGA_FORM_RGB;
        const auto zeros = LoadAfterFreed(host, path, facts, form, 0x00, c.threads);
        const auto ones = LoadAfterFreed(host, path, facts, form, 0xFF, c.threads);
        EXPECT_EQ(zeros.first, ones.first) << c.name;
        EXPECT_TRUE(zeros.second == ones.second) << c.name << ": the picture shows what the storage held";
        if (c.whole) {
            EXPECT_EQ(zeros.first, TGA_HOST_OK) << c.name;
        }
    }
    TgaHostClose(host);
}

} // namespace loads

} // namespace
