// The host library through its C API beyond loads from a file: memory and streams, saves and
// their refusals, the facts a file tells about itself, and loads and saves on many threads.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "HostLibraryTestSupport.h"
#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;
using namespace host_library_test;
namespace kt = kernel_test;

namespace {

// ---------------------------------------------------------------- memory, streams, saves

TEST(HostLibrary, APathAStreamAndMemoryLoadAlike)
{
    const Bytes file = PictureFile(0x20, true).Build();
    const std::string path = WriteTempFile("host-alike.tga", file);
    // A FIFO has no size to ask for and cannot seek back, so a load from it must manage with one
    // pass over the bytes, unlike a load from the regular file above.
    const std::string fifo = TempPath("host-alike.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until another opener takes the reading end, so the writer
    // needs a thread of its own: on this thread it would wait for the load below, which would not
    // have started yet. The join comes after that load for the same reason.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    });
    Loaded fromPath, fromStream, fromMemory;
    fromPath.result = TgaHostLoad(Host(), path.c_str(), nullptr, &fromPath.picture, &fromPath.error);
    fromStream.result = TgaHostLoad(Host(), fifo.c_str(), nullptr, &fromStream.picture, &fromStream.error);
    writer.join();
    LoadInto(fromMemory, file, Options());
    // The path load comes first, so its own result is asserted before its colours serve as the
    // measure for the other two. The three are compared with each other, not with fixed colours.
    for (const Loaded* loaded : {&fromPath, &fromStream, &fromMemory}) {
        ASSERT_EQ(loaded->result, TGA_HOST_OK) << loaded->error.message;
        EXPECT_EQ(Colours(loaded->picture), Colours(fromPath.picture));
    }
    EXPECT_TRUE(NothingLeaked());
}

// Storage comes zeroed, whether fresh or where a freed picture's pages were, small or large.
TEST(HostLibrary, PictureStorageIsZeroedEvenWhereAFreedPictureWas)
{
    // With four channels the sides need at least 36 bytes, 16 KiB and 4 MiB, so small and large
    // allocations both get a turn.
    for (int32_t side : {3, 64, 1024}) {
        for (int round = 0; round < 2; ++round) {
            TgaPicture picture{};
            TgaHostError error{};
            ASSERT_EQ(TgaPictureAllocate(&picture, side, side, TGA_FORM_RGBA, 0, &error), TGA_HOST_OK) << error.message;
            const size_t bytes = static_cast<size_t>(picture.stride) * static_cast<size_t>(side);
            EXPECT_EQ(std::count(picture.pixels, picture.pixels + bytes, uint8_t{0}), static_cast<ptrdiff_t>(bytes))
                << side << " x " << side << ", allocation " << round + 1;
            // Filling the storage with a non-zero byte before freeing it gives the second round
            // something to find: if the same memory came back uncleared, the count of zeros would
            // fall short.
            std::memset(picture.pixels, 0xEE, bytes);
            TgaPictureFree(&picture);
        }
    }
}

// A picture of every form with pixels from a seed, owned by the caller, with a stride wider
// than its rows.
struct Source {
    // The picture's pixels point into this buffer, so the Source must outlive each use of its
    // picture, and a plain copy of a Source would still point at the first one's bytes.
    Bytes storage;
    TgaPicture picture{};
    Source(int32_t form, int32_t width, int32_t height, uint32_t seed, int32_t levels = 256)
    {
        picture.form = form;
        picture.channels = TgaFormChannels(form);
        picture.width = width;
        picture.height = height;
        // Three spare bytes follow each row: 37 RGB pixels take 111 bytes and the stride is 114.
        // Code that took rows to be packed would drift by three bytes a row and show wrong colours
        // from the second row on.
        picture.stride = width * picture.channels + 3;
        storage = PatternBytes(static_cast<size_t>(picture.stride * height), seed);
        // The remainder keeps every byte below levels, so an indexed picture points only at
        // entries its palette has. For RGB, 4 levels a channel leave at most 4 x 4 x 4 = 64
        // colours; 256 levels change nothing. Padding bytes are filled as well.
        for (uint8_t& b : storage)
            b = static_cast<uint8_t>(b % levels);
        picture.pixels = storage.data();
        picture.imageHeight = height;
        if (form == TGA_FORM_INDEXED) {
            picture.paletteSize = levels;
            for (int32_t i = 0; i < levels; ++i) {
                // The casts wrap modulo 256, so entry 40 has red 280 - 256 = 24. Green is 255 - i,
                // which differs for each of up to 256 entries, so a mixed-up index shows as a
                // wrong colour. Every entry starts opaque; tests that want transparency change the
                // fourth byte themselves.
                const uint8_t entry[4] = {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13), 255};
                std::memcpy(picture.palette[i], entry, 4);
            }
        }
    }
};

// The transparency scan looks at every palette entry in use, the last one too, and at no
// entry beyond the palette.
TEST(HostLibrary, TransparencyIsThatOfThePaletteEntriesInUse)
{
    Source indexed(TGA_FORM_INDEXED, 4, 1, 1, 4);
    const uint8_t row[4] = {0, 1, 2, 3};
    // The patterned pixels are replaced so that each of the four entries is surely used once;
    // otherwise changing entry 3 might alter nothing that a pixel shows.
    std::memcpy(indexed.picture.pixels, row, sizeof row);
    EXPECT_EQ(TgaPictureHasTransparency(&indexed.picture), 0);
    indexed.picture.palette[3][3] = 0; // the last entry in use
    EXPECT_EQ(TgaPictureHasTransparency(&indexed.picture), 1);
    indexed.picture.palette[3][3] = 255;
    indexed.picture.palette[4][3] = 0; // beyond the palette
    EXPECT_EQ(TgaPictureHasTransparency(&indexed.picture), 0);
    indexed.picture.paletteSize = 5; // in the palette, but no pixel uses it
    EXPECT_EQ(TgaPictureHasTransparency(&indexed.picture), 0);
}

// What a save at `depth` keeps of a colour: five bits a channel and one bit of alpha at 16 bits
// (declared, so it loads as alpha), no alpha at 24, everything at 32.
Rgba AfterSave(Rgba c, int32_t depth)
{
    // The low three bits are dropped before widening, so 248 to 255 all become 31 and come back as
    // 255. Alpha has one bit: 127 comes back as 0 and 128 as 255.
    if (depth == 16)
        return {Widen5(c[0] >> 3u), Widen5(c[1] >> 3u), Widen5(c[2] >> 3u), uint8_t(c[3] >= 128 ? 255 : 0)};
    // Depths 8 and 24 come back opaque. At 8 this changes nothing for the test below, which leaves
    // out the forms with alpha there.
    if (depth != 32)
        c[3] = 255;
    return c;
}

TEST(HostLibrary, SavesOfEveryFormAndDepthLoadBackAsTheDepthKeepsThem)
{
    // Five forms, four depths and two packings make 40 combinations; the two forms with alpha are
    // skipped at 8 bits in both packings, which leaves 36.
    for (int32_t form : {TGA_FORM_GREY, TGA_FORM_GREY_ALPHA, TGA_FORM_INDEXED, TGA_FORM_RGB, TGA_FORM_RGBA})
        for (int32_t depth : {8, 16, 24, 32})
            for (int32_t rle : {0, 1}) {
                // 8 bits hold no alpha and at most 256 colours: opaque pictures of few colours.
                const bool eight = depth == 8;
                if (eight && (form == TGA_FORM_GREY_ALPHA || form == TGA_FORM_RGBA))
                    continue;
                Source source(form, 37, 5, 11u + static_cast<uint32_t>(form), eight && form == TGA_FORM_RGB ? 4 : 256);
                TgaSaveOptions options;
                TgaSaveOptionsInit(&options);
                options.depth = depth;
                options.rle = rle;
                // One date for both saves, whatever second each runs in.
                TgaMetadata dated;
                TgaMetadataInit(&dated);
                dated.time = 1766620800;
                options.metadata = &dated;
                TgaBytes memory{};
                TgaHostError error{};
                ASSERT_EQ(TgaHostSaveMemory(Host(), &source.picture, &options, &memory, &error), TGA_HOST_OK)
                    << error.message;
                const std::string path = TempPath("host-save.tga");
                ASSERT_EQ(TgaHostSave(Host(), &source.picture, path.c_str(), &options, &error), TGA_HOST_OK);
                // Both ways of saving must give the same bytes, so the load below, which reads
                // only the memory copy, speaks for the file as well.
                EXPECT_EQ(Bytes(memory.data, memory.data + memory.size), ReadWholeFile(path));

                Loaded loaded;
                // Asking for RGBA keeps whatever alpha the file holds, so a 16-bit or 32-bit save
                // is compared with its alpha. The bytes are copied out for the load first, and the
                // library's own buffer is released right after.
                LoadInto(loaded, Bytes(memory.data, memory.data + memory.size), Options(TGA_LOAD_RGBA));
                TgaBytesFree(&memory);
                ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
                for (int32_t y = 0; y < 5; ++y)
                    for (int32_t x = 0; x < 37; ++x)
                        ASSERT_EQ(ColourOf(loaded.picture, x, y), AfterSave(ColourOf(source.picture, x, y), depth))
                            << "form " << form << ", depth " << depth << ", rle " << rle << " at " << x << ", " << y;
            }
    EXPECT_TRUE(NothingLeaked());
}

TEST(HostLibrary, SavesThatCannotBeAreRefusedWithTheReason)
{
    // 900 patterned pixels with all 256 levels a channel hold more than 256 colours, too many for
    // a colour map. At 24 bits the same picture is fine, so it also serves the memory limit
    // further down.
    Source many(TGA_FORM_RGB, 300, 3, 5);
    Source transparent(TGA_FORM_RGBA, 4, 4, 6);
    // One pixel wider than a TGA header can say: its width is a 16-bit field, so 65535 is the
    // most.
    Source wide(TGA_FORM_GREY, 65536, 1, 7);
    Source broken(TGA_FORM_RGB, 4, 4, 8);
    // A row of four RGB pixels needs 12 bytes, so a stride of 5 would make rows overlap.
    broken.picture.stride = 5;
    Source mislabelled(TGA_FORM_RGB, 4, 4, 9);
    // The form RGB means three channels. With four claimed, the two fields disagree about the size
    // of a row, and the picture is refused rather than read by either.
    mislabelled.picture.channels = 4;
    struct {
        const TgaPicture* picture;
        int32_t depth;
        int32_t result;
        const char* words;
    } cases[] = {
        {&many.picture, 8, TGA_HOST_ERROR_UNSUPPORTED, "at most 256 colours"},
        {&transparent.picture, 8, TGA_HOST_ERROR_UNSUPPORTED, "hold no transparency"},
        {&wide.picture, 24, TGA_HOST_ERROR_UNSUPPORTED, "at most 65535 pixels a side"},
        {&many.picture, 12, TGA_HOST_ERROR_ARGUMENT, "TGA depth 12 is not one of 8, 16, 24, 32"},
        {&broken.picture, 24, TGA_HOST_ERROR_ARGUMENT, "stride"},
        {&mislabelled.picture, 24, TGA_HOST_ERROR_ARGUMENT, "form and channels"},
        {nullptr, 24, TGA_HOST_ERROR_ARGUMENT, "null"},
    };
    const std::string path = TempPath("host-refused.tga");
    for (const auto& c : cases) {
        TgaHostError error{};
        // The check alone and the full save must give the same code for each case, so a host can
        // ask first and rely on the answer. The words are looked for here, before the save reuses
        // the same error.
        EXPECT_EQ(TgaPictureCheckSave(c.picture, c.depth, nullptr, &error), c.result) << c.words;
        EXPECT_NE(std::string(error.message).find(c.words), std::string::npos) << error.message;
        TgaSaveOptions options;
        TgaSaveOptionsInit(&options);
        options.depth = c.depth;
        options.rle = 1;
        // A file left under this name would make the test for its absence fail for the wrong
        // reason. Removing a file that is not there is no error.
        std::filesystem::remove(path);
        EXPECT_EQ(TgaHostSave(Host(), c.picture, path.c_str(), &options, &error), c.result);
        EXPECT_FALSE(std::filesystem::exists(path)) << "a refused save creates no file";
    }

    // A memory file is held to its limit.
    TgaSaveOptions small;
    TgaSaveOptionsInit(&small);
    small.depth = 24;
    // The raw pixels alone take 900 x 3 = 2700 bytes, so the limit is passed whatever else the
    // file holds. The refused save must leave the data pointer null, which is why no free follows.
    small.maxBytes = 100;
    TgaBytes memory{};
    TgaHostError error{};
    EXPECT_EQ(TgaHostSaveMemory(Host(), &many.picture, &small, &memory, &error), TGA_HOST_ERROR_LIMIT);
    EXPECT_EQ(memory.data, nullptr);
    EXPECT_TRUE(NothingLeaked());
}

// A picture of exactly `colours` colours, one a pixel in a row.
Source DistinctColours(int32_t colours)
{
    Source source(TGA_FORM_RGB, colours, 1, 1);
    for (int32_t x = 0; x < colours; ++x) {
        uint8_t* at = source.picture.pixels + 3 * x;
        // The column number is split over red and green: column 255 is (255, 0, 7) and column 256
        // is (0, 1, 7), which differs from column 0 at (0, 0, 7). This keeps colours distinct up
        // to 65536 columns, past the 257 needed here.
        at[0] = uint8_t(x), at[1] = uint8_t(x >> 8), at[2] = 7;
    }
    // The Source is returned in place or moved, not copied, so its pixels still point into the
    // storage that goes with it.
    return source;
}

TEST(HostLibrary, EightBitsHoldTwoHundredAndFiftySixColoursAndNoMore)
{
    // The two pictures sit on either side of the limit: 256 colours fill every index a byte can
    // hold, and the 257th has none left.
    const Source fits = DistinctColours(256), many = DistinctColours(257);
    TgaHostError error{};
    ASSERT_EQ(TgaPictureCheckSave(&fits.picture, 8, nullptr, &error), TGA_HOST_OK) << error.message;
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = 8;
    TgaBytes file{};
    ASSERT_EQ(TgaHostSaveMemory(Host(), &fits.picture, &options, &file, &error), TGA_HOST_OK) << error.message;
    Loaded loaded;
    // This request expands the colour map, so the comparison is of colours and does not depend on
    // the order in which the save numbered its palette.
    LoadInto(loaded, Bytes(file.data, file.data + file.size), Options(TGA_LOAD_RGB_OR_RGBA));
    TgaBytesFree(&file);
    ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
    EXPECT_EQ(Colours(loaded.picture), Colours(fits.picture));

    EXPECT_EQ(TgaPictureCheckSave(&many.picture, 8, nullptr, &error), TGA_HOST_ERROR_UNSUPPORTED);
    EXPECT_NE(std::string(error.message).find("at most 256 colours"), std::string::npos) << error.message;
    // The refused save reuses the emptied struct and no free follows, so anything it still held
    // would show in the leak check.
    EXPECT_EQ(TgaHostSaveMemory(Host(), &many.picture, &options, &file, &error), TGA_HOST_ERROR_UNSUPPORTED);
    EXPECT_TRUE(NothingLeaked());
}

// 16-bit pixels keep one bit of alpha: set from 128 up, whichever way the row is filled (whole
// rows for RGBA, pixel by pixel for grey and alpha).
TEST(HostLibrary, SixteenBitSavesSetTheAlphaBitFrom128)
{
    // The values stand at both ends of the range and on each side of the threshold, so a rule such
    // as "any alpha above 0" or "above 128" would fail.
    const uint8_t alphas[] = {0, 1, 127, 128, 129, 255};
    for (int32_t form : {TGA_FORM_RGBA, TGA_FORM_GREY_ALPHA}) {
        Source source(form, 6, 1, 3);
        // Alpha is the last channel in both forms: for pixel 2 it is byte 2 x 4 + 3 = 11 in RGBA
        // and byte 2 x 2 + 1 = 5 in grey and alpha.
        for (int32_t x = 0; x < 6; ++x)
            source.picture.pixels[x * source.picture.channels + source.picture.channels - 1] = alphas[x];
        TgaSaveOptions options;
        TgaSaveOptionsInit(&options);
        options.depth = 16;
        TgaBytes file{};
        TgaHostError error{};
        ASSERT_EQ(TgaHostSaveMemory(Host(), &source.picture, &options, &file, &error), TGA_HOST_OK) << error.message;
        // The exact size shows that nothing but the 18-byte header stands before the pixels,
        // neither ID nor colour map, and that no packet bytes are mixed in. The offsets used below
        // rest on this, so it is asserted rather than expected.
        ASSERT_EQ(file.size, uint64_t{TGA_HEADER_SIZE} + 6 * 2 + TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE);
        // Pixels are stored low byte first, so the alpha bit, bit 15, is the top bit of each
        // second byte. Pixel 3, with alpha 128, has it in byte 18 + 6 + 1 = 25.
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_EQ((file.data[18 + 2 * x + 1] & 0x80) != 0, alphas[x] >= 128)
                << "form " << form << ", alpha " << int(alphas[x]);
        TgaBytesFree(&file);
    }
    EXPECT_TRUE(NothingLeaked());
}

TEST(HostLibrary, TheDefaultDepthFollowsThePicture)
{
    Source grey(TGA_FORM_GREY, 2, 2, 1), indexed(TGA_FORM_INDEXED, 2, 2, 2, 4), rgb(TGA_FORM_RGB, 2, 2, 3),
        rgba(TGA_FORM_RGBA, 2, 2, 4), greyAlpha(TGA_FORM_GREY_ALPHA, 2, 2, 5);
    EXPECT_EQ(TgaPictureDefaultDepth(&grey.picture), 8);
    EXPECT_EQ(TgaPictureDefaultDepth(&indexed.picture), 8);
    EXPECT_EQ(TgaPictureDefaultDepth(&rgb.picture), 24);
    EXPECT_EQ(TgaPictureDefaultDepth(&rgba.picture), 32);
    EXPECT_EQ(TgaPictureDefaultDepth(&greyAlpha.picture), 32);
    // The entry is picked through the first pixel, since four patterned pixels need not use all
    // four entries. The one transparent entry moves the default from 8 bits, which hold no
    // transparency, to 32.
    indexed.picture.palette[indexed.picture.pixels[0]][3] = 0; // a transparent entry in use
    EXPECT_EQ(TgaPictureDefaultDepth(&indexed.picture), 32);
}

// ---------------------------------------------------------------- facts

Bytes ExtensionArea(const std::string& author, const uint16_t date[6], const std::string& software, uint16_t version,
                    char letter)
{
    // The area is all zeros at first, so each text copied in is ended by the zeros after it. The
    // first two bytes give the area's own size, low byte first: 495 is 0xEF, 0x01.
    Bytes area(495, 0);
    area[0] = 495 & 0xFF;
    area[1] = 495 >> 8;
    std::memcpy(area.data() + 2, author.data(), author.size());
    // Six 16-bit numbers, low byte first, in the order month, day, year, hour, minute, second. The
    // year 2026 is 0x07EA and is the third, so 0xEA goes to byte 371 and 0x07 to byte 372.
    for (size_t i = 0; i < 6; ++i) {
        area[367 + 2 * i] = static_cast<uint8_t>(date[i] & 0xFF);
        area[368 + 2 * i] = static_cast<uint8_t>(date[i] >> 8);
    }
    // The software name has 41 bytes before the version number at 467. Lengths are not checked
    // here, so a caller must pass at most 40 characters to keep a closing zero.
    std::memcpy(area.data() + 426, software.data(), software.size());
    area[467] = static_cast<uint8_t>(version & 0xFF);
    area[468] = static_cast<uint8_t>(version >> 8);
    area[469] = static_cast<uint8_t>(letter);
    return area;
}

Bytes Footer(uint32_t extension)
{
    Bytes footer(26, 0);
    // The offset is stored low byte first, and the four bytes after it stay zero. The signature
    // starts at byte 8 and is copied with its closing zero: 17 characters and the zero make 18,
    // which fills the footer's 26 bytes exactly.
    for (size_t i = 0; i < 4; ++i)
        footer[i] = static_cast<uint8_t>(extension >> (8 * i));
    const char signature[] = "TRUEVISION-XFILE.";
    std::memcpy(footer.data() + 8, signature, sizeof signature);
    return footer;
}

TEST(HostLibrary, FactsTellTheIdFooterAndExtensionArea)
{
    TgaBuilder f = TrueColour(2, 1, 24);
    f.descriptor = 0x38; // top-right, 8 attribute bits
    f.xOrigin = 3;
    // The length of 6 counts the two zeros, yet the facts should still call the ID text and show
    // only the four letters before them.
    f.id = {'T', 'e', 's', 't', 0, 0};
    f.idLength = 6;
    f.pixels = Bytes(6, 1);
    Bytes file = f.Build();
    const uint16_t date[6] = {12, 24, 2026, 8, 5, 9};
    const Bytes area = ExtensionArea("A\x1b[2J \xe9", date, "Paint", 210, 'b');
    // Taken before the area is appended, the size so far is the offset at which the area will
    // start. The footer must go in last, because a reader looks for it in the file's final 26
    // bytes.
    const auto extensionAt = static_cast<uint32_t>(file.size());
    file.insert(file.end(), area.begin(), area.end());
    const Bytes footer = Footer(extensionAt);
    file.insert(file.end(), footer.begin(), footer.end());

    TgaFileFacts facts{};
    TgaHostError error{};
    ASSERT_EQ(TgaHostInfoMemory(Host(), file.data(), file.size(), &facts, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(facts.xOrigin, 3);
    EXPECT_EQ(facts.attributeBits, 8);
    EXPECT_EQ(facts.rightToLeft, 1);
    EXPECT_EQ(facts.topToBottom, 1);
    EXPECT_EQ(facts.idLength, 6);
    EXPECT_EQ(facts.idIsText, 1);
    EXPECT_STREQ(facts.imageId, "Test");
    EXPECT_EQ(facts.fileSize, file.size());
    EXPECT_EQ(facts.hasFooter, 1);
    EXPECT_EQ(facts.extensionOffset, extensionAt);
    EXPECT_EQ(facts.hasExtension, 1);
    EXPECT_STREQ(facts.author, "A?[2J \xc3\xa9") << "no control character reaches a terminal; Latin-1 becomes UTF-8";
    EXPECT_STREQ(facts.date, "2026-12-24 08:05:09");
    // The version is stored times a hundred: 210 gives 210 / 100 = 2 and the remainder 10, then
    // the letter, hence 2.10b.
    EXPECT_STREQ(facts.software, "Paint 2.10b");

    char json[4096];
    // The name holds a quote and a byte that is not valid UTF-8. In the JSON the quote must be
    // escaped and the byte replaced by U+FFFD, the bytes EF BF BD, or a parser would reject the
    // text.
    const uint64_t length = TgaFileFactsToJson(&facts, "a\"b\xff.tga", json, sizeof json);
    ASSERT_LT(length, sizeof json);
    const std::string text = json;
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    for (const char* expected : {"\"file\": \"a\\\"b\xef\xbf\xbd.tga\"", "\"origin\": \"top-right\"",
                                 "\"image_id\": \"Test\"", "\"image_id_hex\": null", "\"tga2_footer\": true",
                                 "\"software\": \"Paint 2.10b\"", "\"format_id\": 4", "\"attribute_bits\": 8"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
    char lines[4096];
    // Most expected words below include the line breaks around them, which ties each match to a
    // whole line instead of part of a longer one.
    TgaFileFactsToText(&facts, "x.tga", lines, sizeof lines);
    for (const char* expected : {"file: x.tga\nformat_id: 4 (TGA)\n", "\nimage_type: 2 (true-colour)\n",
                                 "\norigin: top-right\n", "\nauthor: A?[2J \xc3\xa9\n", "\nextension_area: yes\n"})
        EXPECT_NE(std::string(lines).find(expected), std::string::npos) << expected << " in " << lines;
    // Cut short, the text is still terminated, and the length says what was needed.
    char small[8];
    // With no buffer and size 0 the call only measures, so a host can ask for the length first and
    // then allocate. The 8-byte buffer gets 7 characters and the terminator.
    EXPECT_EQ(TgaFileFactsToJson(&facts, "x", small, sizeof small), TgaFileFactsToJson(&facts, "x", nullptr, 0));
    EXPECT_EQ(std::strlen(small), 7u);

    // A footer pointing past the file, or an ID that is not text.
    file.resize(file.size() - footer.size() - area.size());
    // The fifth ID byte, a zero until now, becomes a control character, so the ID is no longer
    // text. It is then given as hex with all six bytes, the last zero included: 54 65 73 74 01 00.
    file[18 + 4] = 0x01;
    // The offset lies far past the end of this small file. The footer still counts as found, but
    // no extension area is reported, and the call succeeds all the same. The facts struct is
    // reused, so the earlier area's flag must be cleared.
    const Bytes outside = Footer(100000);
    file.insert(file.end(), outside.begin(), outside.end());
    ASSERT_EQ(TgaHostInfoMemory(Host(), file.data(), file.size(), &facts, &error), TGA_HOST_OK);
    EXPECT_EQ(facts.hasFooter, 1);
    EXPECT_EQ(facts.hasExtension, 0);
    EXPECT_EQ(facts.idIsText, 0);
    EXPECT_STREQ(facts.imageId, "546573740100");
    EXPECT_TRUE(NothingLeaked());
}

std::string OriginName(const TgaFileFacts& facts)
{
    return std::string(facts.topToBottom ? "top" : "bottom") + (facts.rightToLeft ? "-right" : "-left");
}

// A text as the reference records write it. Appended rather than joined with +: GCC 12 at -O3
// takes "\"" + text + "\"" for an overlapping copy (-Wrestrict).
std::string Quoted(const std::string& text)
{
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return quoted;
}

// The public corpus's reference facts, made by an independent parser.
TEST(HostLibrary, FactsAgreeWithTheCorpusReference)
{
    const std::filesystem::path corpus = TGA_CORPUS_DIR;
    if (!std::filesystem::exists(corpus / "tga"))
        GTEST_SKIP() << "no corpus at " << corpus;
    // The reference files are flat objects, one key a line: "key": value,
    auto value = [](const std::string& json, const std::string& key) {
        // The quotes and colon are part of the label, so a key is not found inside a longer one. A
        // missing key gives an empty text, which equals none of the expected values, so the
        // comparison fails instead of passing unnoticed.
        const std::string label = "\"" + key + "\": ";
        const size_t at = json.find(label);
        if (at == std::string::npos)
            return std::string();
        // The value runs up to the next comma, brace or line end and keeps its own quotes, which
        // is why texts are compared through Quoted. A value with a comma inside would be cut
        // there.
        const size_t start = at + label.size();
        return json.substr(start, json.find_first_of(",}\n", start) - start);
    };
    size_t compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / "tga")) {
        TgaFileFacts facts{};
        // A file the library refuses is passed over, not counted as a failure; the minimum count
        // at the end keeps the test from passing when nearly all are refused.
        if (TgaHostInfo(Host(), entry.path().c_str(), &facts, nullptr) != TGA_HOST_OK)
            continue;
        std::ifstream in(corpus / "ref" / (entry.path().stem().string() + ".json"));
        const std::string ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(value(ref, "tga2_footer"), facts.hasFooter ? "true" : "false") << name;
        EXPECT_EQ(value(ref, "attribute_bits"), std::to_string(facts.attributeBits)) << name;
        EXPECT_EQ(value(ref, "origin"), Quoted(OriginName(facts))) << name;
        EXPECT_EQ(value(ref, "file_bytes"), std::to_string(facts.fileSize)) << name;
        if (facts.hasFooter) {
            EXPECT_EQ(value(ref, "extension_offset"), std::to_string(facts.extensionOffset)) << name;
        }
        if (facts.idIsText) {
            EXPECT_EQ(value(ref, "image_id_text"), Quoted(facts.imageId)) << name;
        }
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}

// ---------------------------------------------------------------- threads

// Hosts load and save on worker threads: every thread, its own files, the same answers as
// one thread alone.
TEST(HostThreads, LoadAndSaveAtOnce)
{
    constexpr int kThreads = 8;
    std::vector<Bytes> files;
    std::vector<std::vector<Rgba>> expected;
    for (int i = 0; i < kThreads; ++i) {
        // The files take the four origins in turn, every second one is RLE, and widths run from 40
        // to 47. No two have the same size, so a thread that got another's picture would notice.
        files.push_back(PictureFile(static_cast<uint8_t>((i % 4) * 0x10), i % 2 == 1, uint16_t(40 + i), 30).Build());
        Loaded loaded;
        LoadInto(loaded, files.back(), Options(TGA_LOAD_RGBA));
        expected.push_back(Colours(loaded.picture));
    }
    // Each thread adds only to its own element, so no lock is needed, and the counts are read
    // after the joins. The loop number is captured by value below, because the loop changes it
    // while threads are running.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                Loaded loaded;
                LoadInto(loaded, files[static_cast<size_t>(i)], Options(TGA_LOAD_RGBA));
                failures[static_cast<size_t>(i)] += loaded.result != TGA_HOST_OK ||
                                                    Colours(loaded.picture) != expected[static_cast<size_t>(i)];
                TgaSaveOptions options;
                TgaSaveOptionsInit(&options);
                // 32 bits keep every channel whole, so the picture loaded back must equal the
                // first exactly, with RLE in the odd rounds and without it in the even ones.
                options.depth = 32;
                options.rle = round % 2;
                // The thread's number is in the name, so no thread overwrites a file another is
                // reading; each round replaces the thread's own file.
                const std::string path = TempPath("thread-" + std::to_string(i) + ".tga");
                failures[static_cast<size_t>(i)] += TgaHostSave(Host(), &loaded.picture, path.c_str(), &options,
                                                                nullptr) != TGA_HOST_OK;
                Loaded back;
                back.result = TgaHostLoad(Host(), path.c_str(), nullptr, &back.picture, &back.error);
                failures[static_cast<size_t>(i)] += back.result != TGA_HOST_OK ||
                                                    Colours(back.picture) != expected[static_cast<size_t>(i)];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Comparing the whole vector shows which thread failed and how often: three checks in five
    // rounds allow up to 15 for each.
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_TRUE(NothingLeaked());
}

// One load in many parts at once, again and again, while other threads load the same file in
// one call: every picture the same. Large enough for storage of whole 2 MiB pages.
TEST(HostThreads, PartsOfOneLoadAtOnce)
{
    // As RGBA the picture takes 1024 x 700 x 4 = 2,867,200 bytes, which is more than the 2,097,152
    // of one 2 MiB page.
    const Bytes file = PictureFile(0x00, false, 1024, 700).Build();
    const PictureRecord one = Record(file, Options(TGA_LOAD_RGBA), 1);
    ASSERT_EQ(one.result, TGA_HOST_OK) << one.message;
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    // Thread 0 loads in one call while the other three ask for 8 parts each, so loads of both
    // kinds overlap. All are held to the record made before any thread started.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round)
                failures[static_cast<size_t>(i)] += !(Record(file, Options(TGA_LOAD_RGBA), i == 0 ? 1 : 8) == one);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_TRUE(NothingLeaked());
}

} // namespace
