// Picture storage handed on from a freed picture to the next: zeroed as fresh storage is, large
// enough, never given to two pictures at once, also when threads allocate and free together.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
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

} // namespace
