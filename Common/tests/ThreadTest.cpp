// ThreadTest.cpp - loads and saves on many threads at once give what one thread gets.
//
// Each thread has its own file to load and its own image to save (and its own SaveHost, which
// the end callback finds through the thread). All threads start together and repeat their work
// several times, so loads and saves of different forms overlap; every row loaded and every
// byte saved must equal what the same work gave on one thread beforehand. CI also runs this
// under ThreadSanitizer.
#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace tga_test;

constexpr int kThreads = 12;
constexpr int kRounds = 6;

struct Work {
    TgaBuilder file;          // what this thread loads
    int32_t readBufferSize;
    int32_t saveBits;         // what this thread saves
    bool saveRle;
    int32_t saveView;
};

Work MakeWork(int index)
{
    const auto i = static_cast<uint32_t>(index);
    const uint8_t depths[] = {8, 15, 16, 24, 32};
    const uint8_t depth = depths[i % 5];
    const bool rle = (i / 5) % 2 == 1;
    TgaBuilder file = index % 4 == 3 ? ColourMapped(static_cast<uint16_t>(40 + i), 30, 256, 24, rle)
                                     : TrueColour(static_cast<uint16_t>(40 + i), 30, depth, rle);
    if (index % 3 == 0)
        file.descriptor = 0x20;
    const size_t pixelSize = (file.pixelDepth + 7u) / 8u;
    const Bytes pixels = MixedPixels(static_cast<size_t>(file.width) * file.height, pixelSize, 500 + i);
    file.pixels = rle ? PackRle(pixels, pixelSize, file.width) : pixels;
    const int32_t saveDepths[] = {8, 16, 24, 32};
    return Work{file, index % 2 == 0 ? 8192 : 100 + index, saveDepths[i % 4], i % 3 != 1,
                index % 2 == 0 ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT};
}

struct Outcome {
    int32_t loadStatus = 0;
    std::vector<Bytes> rows;
    int32_t colourCount = 0;
    Bytes palette;
    int32_t saveStatus = 0;
    Bytes saved;
    int32_t endCalls = 0;
};

bool operator==(const Outcome& a, const Outcome& b)
{
    return a.loadStatus == b.loadStatus && a.rows == b.rows && a.colourCount == b.colourCount &&
           a.palette == b.palette && a.saveStatus == b.saveStatus && a.saved == b.saved && a.endCalls == b.endCalls;
}

// One load of the thread's file and one save of its image, as a host on that thread would.
Outcome DoWork(const Work& work, const std::string& loadPath, const std::string& savePath, int index)
{
    Outcome outcome;
    Bitmap bitmap = MakeBitmap(work.file.width, work.file.height, work.file.pixelDepth <= 8 ? 8 : 32);
    LoadOptions options;
    options.readBufferSize = work.readBufferSize;
    const LoadResult loaded = Load(loadPath, bitmap, options);
    outcome.loadStatus = loaded.status;
    for (const DeliveredRow& row : loaded.rows)
        outcome.rows.push_back(row.bytes);
    outcome.colourCount = bitmap.colourCount;
    const auto* palette = reinterpret_cast<const uint8_t*>(bitmap.palette);
    outcome.palette.assign(palette, palette + sizeof bitmap.palette);

    SaveHost host(17 + index, 9, work.saveBits, work.saveView);
    const auto pixelSize = static_cast<size_t>(work.saveBits / 8);
    for (size_t r = 0; r < host.rows.size(); ++r)
        host.rows[r] = MixedPixels(host.rows[r].size() / pixelSize, pixelSize,
                                   900u + static_cast<uint32_t>(index * 40) + static_cast<uint32_t>(r));
    FilterSaveRequest request = host.Request(savePath, work.saveBits, work.saveRle);
    outcome.saveStatus = fltSave(&request);
    outcome.saved = ReadWholeFile(savePath);
    outcome.endCalls = host.endCalls;
    return outcome;
}

TEST(Threads, LoadsAndSavesAtOnceMatchOneThread)
{
    std::vector<Work> works;
    std::vector<std::string> loadPaths, savePaths;
    std::vector<Outcome> alone;
    for (int i = 0; i < kThreads; ++i) {
        works.push_back(MakeWork(i));
        loadPaths.push_back(WriteTempFile("thread-load-" + std::to_string(i) + ".tga", works.back().file.Build()));
        savePaths.push_back(TempPath("thread-save-" + std::to_string(i) + ".tga"));
        alone.push_back(DoWork(works.back(), loadPaths.back(), savePaths.back(), i));
        ASSERT_EQ(alone.back().loadStatus, STATUS_SUCCESS) << "thread " << i;
        ASSERT_EQ(alone.back().rows.size(), static_cast<size_t>(works.back().file.height));
        ASSERT_EQ(alone.back().saveStatus, STATUS_SUCCESS) << "thread " << i;
        ASSERT_EQ(alone.back().endCalls, 1);
    }
    // Different forms really are at work: the files and the saved images differ pairwise.
    for (int i = 1; i < kThreads; ++i) {
        ASSERT_NE(alone[static_cast<size_t>(i)].rows, alone[0].rows);
        ASSERT_NE(alone[static_cast<size_t>(i)].saved, alone[0].saved);
    }
    ASSERT_TRUE(NothingLeaked());

    std::vector<std::vector<Outcome>> together(kThreads);
    std::barrier start(kThreads);
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const auto at = static_cast<size_t>(i);
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const int now = ++running;
                int seen = mostAtOnce.load();
                while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
                }
                together[at].push_back(DoWork(works[at], loadPaths[at], savePaths[at], i));
                --running;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_GT(mostAtOnce.load(), 1) << "the threads overlapped";
    for (size_t i = 0; i < together.size(); ++i) {
        ASSERT_EQ(together[i].size(), static_cast<size_t>(kRounds));
        for (size_t round = 0; round < together[i].size(); ++round)
            EXPECT_TRUE(together[i][round] == alone[i]) << "thread " << i << ", round " << round;
    }
    EXPECT_TRUE(NothingLeaked());
    EXPECT_EQ(kernel_test::ServiceCounts().badReleases, 0u);
    EXPECT_EQ(kernel_test::ServiceCounts().badCloses, 0u);
}

} // namespace
