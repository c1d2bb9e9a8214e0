// StreamTest.cpp - the host library's streams: a TGA stream judged by its header before more is
// read and read no further than the header allows, information and loads of pipes, the bound a
// header implies, and limit messages with exact sizes below a mebibyte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;

namespace {

// Frees the bytes when the scope ends, including when a failed ASSERT returns early from the test.
// A copy would free the same buffer a second time, so keep one holder for each buffer.
struct HeldBytes {
    TgaBytes bytes{};
    ~HeldBytes() { TgaBytesFree(&bytes); }
};

// A pipe whose writing end is fed `data` from a thread (then closed, unless `keepOpen`), so
// that a reader sees a stream that cannot be sought in.
struct Pipe {
    // These members hide the system calls of the same name inside the struct, which is why the
    // code below writes ::read and ::write.
    int read = -1;
    int write = -1;
    std::thread feeder;

    // Takes the data by value and moves it into the thread, so the caller's buffer may go away.
    // The thread also uses `this`, so the ends are stored before it starts and the object must
    // stay where it is.
    explicit Pipe(Bytes data)
    {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        read = ends[0];
        write = ends[1];
        // Feeding needs a thread of its own: a pipe holds a limited amount, and a write beyond
        // that waits until somebody reads.
        feeder = std::thread([this, data = std::move(data)] {
            size_t done = 0;
            while (done < data.size()) {
                // A write to a pipe may take only part of the data, so `done` moves on by what was
                // really taken.
                const ssize_t wrote = ::write(write, data.data() + done, data.size() - done);
                if (wrote <= 0)
                    break;
                done += static_cast<size_t>(wrote);
            }
            // Closing the writing end is what lets a reader see the end of the stream; without it
            // the reads in Left would wait for ever.
            close(write);
        });
    }
    // What the reader left in the pipe.
    size_t Left()
    {
        // Joining first means all the data was sent and the writing end closed before counting
        // starts. As nothing is read while it waits, what the reader under test leaves has to fit
        // in the pipe's buffer; the tests here leave about 5000 bytes at most.
        feeder.join();
        size_t left = 0;
        char block[4096];
        for (ssize_t got; (got = ::read(read, block, sizeof block)) > 0;)
            left += static_cast<size_t>(got);
        return left;
    }
    ~Pipe()
    {
        // Left may have joined the thread already, and joining twice is an error, while destroying
        // a thread still joinable ends the program. Draining before the reading end is closed also
        // keeps the feeder from writing to a pipe without a reader.
        if (feeder.joinable()) {
            Left();
        }
        close(read);
    }
};

// Makes a file with the library itself: allocates a picture, fills it with noise and saves it to
// memory. Depth 32 is saved from RGBA, the other depths from RGB, so for depth 16 the save has to
// reduce the colours.
Bytes HostSaved(int32_t width, int32_t height, int32_t depth, bool rle, uint32_t seed)
{
    TgaPicture picture{};
    EXPECT_EQ(TgaPictureAllocate(&picture, width, height, depth == 32 ? TGA_FORM_RGBA : TGA_FORM_RGB, 0, nullptr),
              TGA_HOST_OK);
    // The noise covers stride x height bytes, so any padding at the end of a row is filled too and
    // one copy does for the whole buffer.
    const Bytes noise = PatternBytes(static_cast<size_t>(picture.stride * height), seed);
    std::memcpy(picture.pixels, noise.data(), noise.size());
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = depth;
    options.rle = rle ? 1 : 0;
    Bytes out = SaveToMemory(picture, options);
    TgaPictureFree(&picture);
    return out;
}

TEST(HostStreams, LimitMessagesGiveExactBytesBelowAMebibyte)
{
    struct Case {
        int32_t width;
        int32_t height;
        int32_t form;
        uint64_t maxBytes;
        const char* words;
    };
    // The needed size is width x height x bytes per pixel: 1024 x 512 x 3 = 1572864, against a
    // limit of 12582912 / 10 = 1258291. The 3 MiB and 1 MiB of the next case are whole, so nothing
    // is lost by naming them in MiB. Null words mark the case that fits, 1000 bytes under a limit
    // of 1048577.
    const Case cases[] = {
        {.width = 10, .height = 1, .form = TGA_FORM_RGBA, .maxBytes = 10,
         .words = "10 x 1 pixels need 40 bytes, more than the limit of 10 bytes of pixel storage"},
        {.width = 1, .height = 1, .form = TGA_FORM_RGB, .maxBytes = 1,
         .words = "1 x 1 pixels need 3 bytes, more than the limit of 1 byte of pixel storage"},
        // 1.5 and 1.2 MiB both read "2 MiB": the exact counts tell them apart.
        {.width = 1024, .height = 512, .form = TGA_FORM_RGB, .maxBytes = (uint64_t{12} << 20) / 10,
         .words = "1024 x 512 pixels need 1572864 bytes, more than the limit of 1258291 bytes of pixel storage"},
        {.width = 1024, .height = 1024, .form = TGA_FORM_RGB, .maxBytes = uint64_t{1} << 20,
         .words = "1024 x 1024 pixels need 3 MiB, more than the limit of 1 MiB of pixel storage"},
        {.width = 1000, .height = 1, .form = TGA_FORM_GREY, .maxBytes = uint64_t{1} << 20 | 1, .words = nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxBytes);
        TgaHostError checked{};
        TgaHostError allocated{};
        TgaPicture picture{};
        // The check alone and the real allocation must agree in code and in words, so a host can
        // ask first and show the same message.
        const int32_t check = TgaPictureCheckStorage(c.width, c.height, c.form, c.maxBytes, &checked);
        const int32_t allocate = TgaPictureAllocate(&picture, c.width, c.height, c.form, c.maxBytes, &allocated);
        TgaPictureFree(&picture);
        EXPECT_EQ(check, allocate);
        if (c.words == nullptr) {
            EXPECT_EQ(check, TGA_HOST_OK);
            continue;
        }
        EXPECT_EQ(check, TGA_HOST_ERROR_LIMIT);
        EXPECT_STREQ(checked.message, c.words);
        EXPECT_STREQ(allocated.message, c.words);
    }
}

TEST(HostStreams, NoFileTheLibraryWritesIsLongerThanItsHeadersBound)
{
    struct Case {
        int32_t width, height, depth;
        bool rle;
    };
    // A packet holds at most 128 pixels, so a row of 300 needs at least three. The small pictures
    // instead show the bound's fixed part, which outweighs their few pixels.
    const Case cases[] = {{.width = 7, .height = 5, .depth = 24, .rle = false},
                          {.width = 7, .height = 5, .depth = 24, .rle = true},
                          {.width = 64, .height = 3, .depth = 32, .rle = true},
                          {.width = 1, .height = 1, .depth = 16, .rle = true},
                          {.width = 300, .height = 2, .depth = 24, .rle = true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.depth));
        const Bytes file = HostSaved(c.width, c.height, c.depth, c.rle, 7);
        // Two ceilings apply, what the header implies and what the storage limit lets in, and the
        // lower one counts. The tests below expect the same minimum of the library's stream
        // functions.
        const uint64_t bound = std::min(TgaHeaderInputBound(file.data()), TgaInputLimit(0));
        EXPECT_GE(bound, file.size());
        // The noise makes the packets the least favourable; the bound is not much more than that.
        EXPECT_LT(bound, file.size() + 2 * uint64_t{TGA_EXTENSION_SIZE} + (uint64_t{256} << 10));
    }
    // A header claiming more than the storage limit allows is bounded by the limit's input.
    const Bytes huge = TrueColour(65535, 65535, 32, true).Header();
    // With a small limit the claim of 65535 x 65535 pixels must not matter: the minimum has to be
    // the limit's side.
    EXPECT_EQ(std::min(TgaHeaderInputBound(huge.data()), TgaInputLimit(1000)), TgaInputLimit(1000));
}

// Each case is judged twice, from bytes in memory by TgaHostStreamBound and from a pipe by
// TgaHostReadTgaFile, and both must give the same code and words.
TEST(HostStreams, AStreamIsJudgedByItsHeader)
{
    const Bytes good = TrueColour(4, 2, 24).Build();
    TgaBuilder bad = TrueColour(4, 2, 24);
    bad.imageType = 0;
    TgaLoadOptions small;
    TgaLoadOptionsInit(&small);
    // One pixel fewer than the 4 x 2 = 8 that the header of `good` claims.
    small.maxPixels = 7;
    struct Case {
        const char* name;
        Bytes bytes;
        const TgaLoadOptions* options;
        int32_t code;
        const char* words;
    };
    const Case cases[] = {
        {.name = "valid", .bytes = good, .options = nullptr, .code = TGA_HOST_OK, .words = ""},
        {.name = "no TGA header", .bytes = bad.Build(), .options = nullptr, .code = TGA_HOST_ERROR_FILTER,
         .words = "not a TGA variant this filter reads (STATUS_BAD_FORMAT -9)"},
        {.name = "past the pixel limit", .bytes = good, .options = &small, .code = TGA_HOST_ERROR_LIMIT,
         .words = "4 x 2 pixels (8) pass the limit of 7 pixels a load may decode"},
        {.name = "short", .bytes = Bytes(good.begin(), good.begin() + 10), .options = nullptr,
         .code = TGA_HOST_ERROR_FILTER, .words = "shorter than the 18 bytes of a TGA header (STATUS_FAILURE 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value other than 0, since a refusal must set the bound to 0 and not merely
        // leave it alone.
        uint64_t bound = 1;
        TgaHostError error{};
        EXPECT_EQ(TgaHostStreamBound(Host(), c.bytes.data(), c.bytes.size(), c.options, &bound, &error), c.code);
        EXPECT_STREQ(error.message, c.words);
        EXPECT_EQ(bound, c.code == TGA_HOST_OK ? std::min(TgaHeaderInputBound(c.bytes.data()), TgaInputLimit(0)) : 0);
        // The same refusal from a stream, which is not read past the header to give it.
        Bytes fed = c.bytes;
        // Bytes are added only behind a whole header, to show that a refusal leaves them unread.
        // The short case must stay short, or the added bytes would complete its header.
        if (fed.size() >= TGA_HEADER_SIZE)
            fed.resize(fed.size() + 100, 0xAB);
        Pipe stream(fed);
        HeldBytes read;
        TgaHostError streamed{};
        EXPECT_EQ(TgaHostReadTgaFile(Host(), stream.read, c.options, &read.bytes, &streamed), c.code);
        EXPECT_STREQ(streamed.message, c.words);
        if (c.code != TGA_HOST_OK) {
            // A refused stream has lost its 18 header bytes and no more; the short one has lost
            // all of its 10, which leaves 0.
            EXPECT_EQ(stream.Left(), fed.size() - std::min<size_t>(fed.size(), TGA_HEADER_SIZE));
        }
    }
}

TEST(HostStreams, AStreamIsReadNoFurtherThanItsHeaderAllows)
{
    const Bytes file = TrueColour(3, 2, 24).Build();
    const uint64_t bound = std::min(TgaHeaderInputBound(file.data()), TgaInputLimit(0));
    // The tails make a stream that ends with the file, one with 1000 bytes after it, and one that
    // runs past the bound whatever the bound is.
    for (const size_t tail : {size_t{0}, size_t{1000}, static_cast<size_t>(bound) + 5000}) {
        SCOPED_TRACE(tail);
        Bytes fed = file;
        fed.resize(fed.size() + tail, 0);
        Pipe stream(fed);
        HeldBytes read;
        ASSERT_EQ(TgaHostReadTgaFile(Host(), stream.read, nullptr, &read.bytes, nullptr), TGA_HOST_OK);
        EXPECT_EQ(read.bytes.size, std::min<uint64_t>(fed.size(), bound));
        EXPECT_EQ(std::memcmp(read.bytes.data, fed.data(), static_cast<size_t>(read.bytes.size)), 0);
        // Counting the rest shows how far the pipe was really read, which the size returned could
        // not: a reader that took bytes past the bound and dropped them would fail here.
        EXPECT_EQ(stream.Left(), fed.size() - read.bytes.size);
    }
}

TEST(HostStreams, ReadingOnInSteps)
{
    const Bytes data = PatternBytes(5000, 3);
    Pipe stream(data);
    HeldBytes read;
    int32_t ended = -1;
    // The number is the total to hold afterwards, not an amount to add, so the second 10 adds
    // nothing and 4000 adds 3990. The stream has 5000 bytes, so none of these steps reaches its
    // end.
    for (const uint64_t upTo : {uint64_t{10}, uint64_t{10}, uint64_t{4000}}) {
        ASSERT_EQ(TgaReadUpTo(stream.read, upTo, &read.bytes, &ended, nullptr), TGA_HOST_OK);
        EXPECT_EQ(read.bytes.size, upTo);
        EXPECT_EQ(ended, 0);
    }
    // Asking for more than the stream has is no error: the call returns what there is, 5000 bytes
    // in all, and sets `ended`.
    ASSERT_EQ(TgaReadUpTo(stream.read, 9000, &read.bytes, &ended, nullptr), TGA_HOST_OK);
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(read.bytes.size, data.size());
    // Comparing from the first byte shows that the later steps appended to the earlier ones and
    // kept them as they were.
    EXPECT_EQ(std::memcmp(read.bytes.data, data.data(), data.size()), 0);
    // Bytes made in memory by a save are not a stream's to read on into.
    TgaBytes saved{};
    const Bytes file = HostSaved(2, 2, 24, false, 1);
    TgaPicture picture{};
    ASSERT_EQ(TgaHostLoadMemory(Host(), file.data(), file.size(), nullptr, &picture, nullptr), TGA_HOST_OK);
    ASSERT_EQ(TgaHostSaveMemory(Host(), &picture, nullptr, &saved, nullptr), TGA_HOST_OK);
    TgaPictureFree(&picture);
    EXPECT_EQ(TgaReadUpTo(stream.read, 10, &saved, nullptr, nullptr), TGA_HOST_ERROR_ARGUMENT);
    TgaBytesFree(&saved);
}

TEST(HostStreams, AStreamOfExactlyTheLimitIsRead)
{
    const Bytes data = PatternBytes(300, 9);
    // The same 300 bytes are read under a limit they just meet and under one they pass by a single
    // byte, so reaching the limit must not be taken for exceeding it.
    for (const uint64_t limit : {uint64_t{300}, uint64_t{299}}) {
        Pipe stream(data);
        HeldBytes read;
        TgaHostError error{};
        const int32_t result = TgaReadToEnd(stream.read, limit, &read.bytes, &error);
        EXPECT_EQ(result, limit == 300 ? TGA_HOST_OK : TGA_HOST_ERROR_LIMIT) << error.message;
        if (result != TGA_HOST_OK) {
            EXPECT_STREQ(error.message,
                         "the input holds more than 299 bytes, more than a picture within the storage limit needs");
        }
    }
}

TEST(HostStreams, InformationAndLoadsOfAPipeNamedAsAFile)
{
    const Bytes file = HostSaved(5, 4, 32, true, 11);
    const std::string fifo = TempPath("stream-test.fifo");
    // A pipe left behind by an earlier run would make mkfifo fail.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a named pipe for writing waits until a reader opens it, so this has to run beside
    // the library call. One feed serves one opening: the information and the load below each need
    // their own.
    auto feed = [&] {
        return std::thread([&] {
            const int descriptor = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(descriptor, 0);
            EXPECT_EQ(write(descriptor, file.data(), file.size()), static_cast<ssize_t>(file.size()));
            close(descriptor);
        });
    };
    TgaFileFacts expected{};
    ASSERT_EQ(TgaHostInfoMemory(Host(), file.data(), file.size(), &expected, nullptr), TGA_HOST_OK);
    std::thread writer = feed();
    TgaFileFacts facts{};
    TgaHostError error{};
    EXPECT_EQ(TgaHostInfo(Host(), fifo.c_str(), &facts, &error), TGA_HOST_OK) << error.message;
    writer.join();
    // Comparing the whole structure takes in each of its fields, so one added later is covered
    // without a change here.
    EXPECT_EQ(std::memcmp(&facts, &expected, sizeof facts), 0);
    EXPECT_EQ(facts.fileSize, file.size());

    TgaPicture fromMemory{};
    TgaPicture fromPipe{};
    ASSERT_EQ(TgaHostLoadMemory(Host(), file.data(), file.size(), nullptr, &fromMemory, nullptr), TGA_HOST_OK);
    writer = feed();
    EXPECT_EQ(TgaHostLoad(Host(), fifo.c_str(), nullptr, &fromPipe, &error), TGA_HOST_OK) << error.message;
    writer.join();
    // The length of the comparison below comes from the picture loaded from memory, so the heights
    // have to match before the other picture is read that far.
    ASSERT_EQ(fromPipe.height, fromMemory.height);
    EXPECT_EQ(std::memcmp(fromPipe.pixels, fromMemory.pixels, static_cast<size_t>(fromMemory.stride * 4)), 0);
    TgaPictureFree(&fromMemory);
    TgaPictureFree(&fromPipe);
    unlink(fifo.c_str());
}

// Facts from a pipe: the header, ID and map kept, then only the stream's last bytes; the file
// is large enough that much of it is passed over.
Bytes FooterOf(uint32_t extensionAt, uint32_t developerAt)
{
    Bytes footer(TGA_FOOTER_SIZE, 0);
    TgaWriteU32(footer.data() + TGA_FOOTER_EXTENSION_OFFSET_AT, extensionAt);
    TgaWriteU32(footer.data() + TGA_FOOTER_DEVELOPER_OFFSET_AT, developerAt);
    std::memcpy(footer.data() + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE, TGA_FOOTER_SIGNATURE_SIZE);
    return footer;
}

TgaFileFacts FactsOfPipe(const Bytes& fed, size_t* left = nullptr)
{
    Pipe stream(fed);
    TgaFileFacts facts{};
    TgaHostError error{};
    EXPECT_EQ(TgaHostInfoDescriptor(Host(), stream.read, &facts, &error), TGA_HOST_OK) << error.message;
    // The rest is drained even when the caller does not ask for the count.
    const size_t unread = stream.Left();
    if (left != nullptr)
        *left = unread;
    return facts;
}

// A 32-bit RLE file of runs of 128 pixels, a fifth of the bytes its header's bound allows.
Bytes RunsOnly(uint16_t width, uint16_t height)
{
    // 0xFF is a run of 127 + 1 = 128 pixels in 5 bytes. The division drops a remainder, so width x
    // height should be a multiple of 128: 640 x 400 gives 2000 runs, or 10000 bytes, and 2000 x
    // 1600 gives 25000. A row of 2000 is no multiple of 128, so runs cross row ends there.
    Bytes file = TrueColour(width, height, 32, true).Build();
    const Bytes run = {0xFF, 1, 2, 3, 4};
    for (int i = 0; i < width * height / 128; ++i)
        file.insert(file.end(), run.begin(), run.end());
    return file;
}

TEST(HostStreams, FactsOfAStreamAreThoseOfTheFile)
{
    ExtensionArea area;
    area.author = "Stream";
    area.comments[2] = "kept from the end";
    area.attributeType = TGA_ATTRIBUTES_ALPHA;
    Tga2Ending ending;
    ending.stamp = PostageStamp(3, 2, PatternBytes(3 * 2 * 4, 5));
    ending.extension = area;
    ending.developerOffset = 0;
    const Bytes mapped = WithId(WithPixels(ColourMapped(700, 500, 256, 32), 7), 40).Build();
    // The last case stops at byte 500, inside a map of 256 entries of 4 bytes. The RLE file is the
    // opposite of the raw ones: its end comes long before the point its header allows for.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"raw, ID and colour map", ending.AppendTo(mapped)},
        {"raw without an ending", WithPixels(TrueColour(600, 400, 24), 3).Build()},
        {"RLE far shorter than its bound", ending.AppendTo(RunsOnly(2000, 1600))},
        {"shorter than its colour map", Bytes(mapped.begin(), mapped.begin() + 500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TgaFileFacts expected{};
        TgaHostError error{};
        const int32_t status = TgaHostInfoMemory(Host(), c.file.data(), c.file.size(), &expected, &error);
        Pipe stream(c.file);
        TgaFileFacts facts{};
        TgaHostError streamError{};
        EXPECT_EQ(TgaHostInfoDescriptor(Host(), stream.read, &facts, &streamError), status);
        // The footer can only be found at the end, so the stream has to be read out, and this is
        // expected where the facts are refused as well.
        EXPECT_EQ(stream.Left(), 0u);
        if (status != TGA_HOST_OK) {
            EXPECT_STREQ(streamError.message, error.message);
            continue;
        }
        EXPECT_EQ(std::memcmp(&facts, &expected, sizeof facts), 0) << facts.problems;
        EXPECT_EQ(facts.fileSize, c.file.size());
    }
}

TEST(HostStreams, AStreamSaysWhatItsKeptEndCannotHold)
{
    // A developer area of 100 KiB between the extension area and the footer: the area lies
    // before the stream's kept end (a file whose pixels are shorter than their bound allows,
    // which such a developer area would otherwise pass).
    const Bytes file = RunsOnly(640, 400);
    ExtensionArea area;
    area.author = "far from the end";
    const Bytes extension = area.Build();
    const auto extensionAt = static_cast<uint32_t>(file.size());
    Bytes fed = file;
    fed.insert(fed.end(), extension.begin(), extension.end());
    const auto developerAt = static_cast<uint32_t>(fed.size());
    // These 102400 bytes push the extension area out of the kept end. They must stay more than the
    // room the bound leaves after the pixels, the `kept` worked out below.
    fed.resize(fed.size() + (100 << 10), 'd');
    const Bytes footer = FooterOf(extensionAt, developerAt);
    fed.insert(fed.end(), footer.begin(), footer.end());
    TgaFileFacts whole{};
    // Read from memory, the same bytes do show their extension area, so its absence from the
    // stream's facts comes from where it lies and not from a malformed area.
    ASSERT_EQ(TgaHostInfoMemory(Host(), fed.data(), fed.size(), &whole, nullptr), TGA_HOST_OK);
    ASSERT_EQ(whole.hasExtension, 1);
    const TgaFileFacts facts = FactsOfPipe(fed);
    // The footer itself is in the kept end, so its two offsets are still reported although the
    // area one of them points to is gone.
    EXPECT_EQ(facts.hasFooter, 1);
    EXPECT_EQ(facts.extensionOffset, extensionAt);
    EXPECT_EQ(facts.developerOffset, developerAt);
    EXPECT_EQ(facts.hasExtension, 0);
    EXPECT_EQ(facts.fileSize, fed.size());
    // The bound of a raw file of this size, less its pixels.
    Bytes raw = TrueColour(640, 400, 32).Build();
    // A raw header is used because its pixels have one exact size, 640 x 400 x 4 = 1024000 bytes;
    // taking them and the pixel offset from the bound leaves just the room for what follows.
    const uint64_t kept = TgaHeaderInputBound(raw.data()) - TgaHeaderPixelDataOffset(raw.data()) - 640 * 400 * 4;
    EXPECT_EQ(std::string(facts.problems), "the extension area at byte " + std::to_string(extensionAt) +
                                               " lies before the last " + std::to_string(kept) +
                                               " bytes of the stream, which alone are kept after its colour map");
}

TEST(HostStreams, AStreamThatRunsOnIsReadToItsBoundAndSaysSo)
{
    Bytes fed = TrueColour(300, 200, 24).Build();
    const uint64_t bound = TgaHeaderInputBound(fed.data());
    // Zeros fill the stream to 5000 bytes past the bound, so no footer signature turns up where
    // reading stops.
    fed.resize(static_cast<size_t>(bound) + 5000, 0);
    size_t left = 0;
    const TgaFileFacts facts = FactsOfPipe(fed, &left);
    // The size reported is what the bound allows, not the length of the stream, which is never
    // learned.
    EXPECT_EQ(facts.fileSize, bound);
    EXPECT_EQ(facts.hasFooter, 0);
    EXPECT_EQ(std::string(facts.problems), "the stream runs on past the " + std::to_string(bound) +
                                               " bytes a file of this header can take, and was not read further");
    // The byte past the bound that told so, and no more.
    EXPECT_EQ(left, 5000u - 1);
}

} // namespace
