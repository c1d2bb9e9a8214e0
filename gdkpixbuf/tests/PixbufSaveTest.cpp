// PixbufSaveTest.cpp - saves through the loader module: every form and depth read back, refused
// saves and their reasons, save options, the texts a file carries into a pixbuf, and saves into
// the buffers, callbacks and files gdk-pixbuf hands the module.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#define GDK_PIXBUF_ENABLE_BACKEND // GdkPixbufFormat's fields, for the signature patterns
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <gmodule.h>
#include <gtest/gtest.h>

#include "PixbufModuleTestSupport.h"
#include "PixbufSupport.h"
#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_pixbuf;
using namespace pixbuf_module_test;
using tga_test::FactsOf;
using tga_test::Host;
using tga_test::TgaBuilder;
using tga_test::WithId;
using tga_test::WithPixels;

namespace {

// ---- saving

// The top five bits of a channel, widened again as the host library widens them.
uint8_t FiveBits(uint8_t v)
{
    // Dropping three bits and copying the top two of the five back into the low end keeps the full
    // range: 255 gives 31, then 248 | 7 = 255, and 0 stays 0. In between, 200 gives 25, then 200 |
    // 6 = 206, so a 16-bit save is expected to shift most values a little.
    const unsigned five = v >> 3u;
    return static_cast<uint8_t>((five << 3u) | (five >> 2u));
}

// What a file saved at `depth` from `source` loads back to through the module.
Pixels ExpectedAfterSave(const Pixels& source, int depth)
{
    // A pixbuf with alpha saved at 16 or 32 bits declares it and loads back as RGBA (one bit of
    // it at 16 bits); every other save loads as RGB.
    const bool alpha = source.channels == 4 && (depth == 16 || depth == 32);
    // The copy is made for the width and height, which no depth changes; channels and rows are
    // then rebuilt.
    Pixels p = source;
    p.channels = alpha ? 4 : 3;
    p.rows.clear();
    // Steps a whole source pixel at a time, so the rows must be packed without padding and their
    // size must be a multiple of the channel count. A fourth byte that the depth drops is skipped
    // by the step.
    for (size_t i = 0; i < source.rows.size(); i += static_cast<size_t>(source.channels)) {
        for (size_t c = 0; c < 3; ++c)
            p.rows.push_back(depth == 16 ? FiveBits(source.rows[i + c]) : source.rows[i + c]);
        if (alpha) {
            // At 16 bits only one bit of alpha survives and the expected cut is at 128: 127 comes
            // back as 0 and 128 as 255. At 32 bits the byte is unchanged.
            const uint8_t a = source.rows[i + 3];
            p.rows.push_back(depth == 16 ? uint8_t(a >= 128 ? 255 : 0) : a);
        }
    }
    return p;
}

// One save to try: which pixels to make, and the depth and compression to ask for. fewColours
// picks a picture meant to fit a 256-entry palette, which decides whether the 8-bit save should
// succeed. The name also goes into the temporary file's name, so it has to be unique and usable in
// a path.
struct SaveCase {
    std::string name;
    int channels;
    bool fewColours;
    int depth;
    bool rle;
};

// GoogleTest finds PrintTo by the argument's namespace, so it has to stay beside the type. Without
// it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const SaveCase& c, std::ostream* out)
{
    *out << c.name;
}

// Crosses three kinds of picture with four depths and both compressions, 24 cases in all, named
// like "rgb_few_colours_8_rle". The name is built from the same values as the case, so a new depth
// or kind gets a name of its own without further edits.
std::vector<SaveCase> SaveCases()
{
    std::vector<SaveCase> cases;
    for (const auto& [kind, channels, few] :
         {std::tuple{"rgb_many_colours", 3, false}, std::tuple{"rgb_few_colours", 3, true},
          std::tuple{"rgba", 4, false}})
        for (const int depth : {8, 16, 24, 32})
            for (const bool rle : {false, true})
                cases.push_back({std::string(kind) + "_" + std::to_string(depth) + (rle ? "_rle" : "_raw"), channels,
                                 few, depth, rle});
    return cases;
}

class PixbufSaving : public ::testing::TestWithParam<SaveCase> {};

// Saves to a buffer first, checks the header and the reloaded pixels, then uses those bytes as the
// reference for a save to a file and one through a callback. The combinations that 8 bits cannot
// hold leave early, once the refusal has been checked.
TEST_P(PixbufSaving, WritesTheDepthAskedForAndLoadsBackToWhatTheDepthKeeps)
{
    const SaveCase& c = GetParam();
    const int width = 131, height = 5; // a row crosses the 128-pixel packet limit
    const Bytes pixels = c.fewColours ? FewColours(width, height, c.channels, 21) : Noise(width, height, c.channels, 22);
    GdkPixbuf* pixbuf = PixbufOf(width, height, c.channels, pixels);
    const Saved saved =
        SaveToBuffer(pixbuf, {"depth", std::to_string(c.depth), "compression", c.rle ? "rle" : "none"});
    // The only refused combinations: 8 bits with many colours, in RGB or RGBA. The few-colour
    // picture goes on below and must come back exactly, since ExpectedAfterSave reduces values
    // only at 16 bits.
    if (c.depth == 8 && !c.fewColours) {
        // Noise has more than 256 colours; the RGBA source has transparent pixels too.
        EXPECT_FALSE(saved.ok);
        EXPECT_EQ(saved.domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(saved.code, GDK_PIXBUF_ERROR_BAD_OPTION) << saved.message;
        // The RGBA source breaks both limits, and transparency is the one that must be reported.
        // The cut-off word matches "transparent" as well as "transparency".
        EXPECT_NE(saved.message.find(c.channels == 4 ? "transparen" : "256 colours"), std::string::npos)
            << saved.message;
        g_object_unref(pixbuf);
        return;
    }
    ASSERT_TRUE(saved.ok) << saved.message;
    // A TGA header is 18 bytes long, so anything valid is longer. The check also guards the reads
    // of bytes 2 and 16 below.
    ASSERT_GT(saved.bytes.size(), 18u);
    // Header byte 2 is the image type: 1 for colour-mapped, 2 for true-colour, with 8 added for
    // run-length encoding. An 8-bit RLE save is thus 9 and a 24-bit one 10. Byte 16 is the pixel
    // depth.
    const int imageType = (c.depth == 8 ? 1 : 2) + (c.rle ? 8 : 0);
    EXPECT_EQ(saved.bytes[2], imageType);
    EXPECT_EQ(saved.bytes[16], c.depth);

    const Outcome back = LoadThroughLoader(saved.bytes, Feed{});
    ASSERT_FALSE(back.Failed()) << back.message;
    EXPECT_EQ(*back.pixels, ExpectedAfterSave(Pixels{width, height, c.channels, pixels}, c.depth));

    // A file, a buffer and a callback get the same bytes.
    const std::string path = tga_test::TempPath(c.name + ".tga");
    // One error pointer serves both saves below. It has to be null when it is passed in, and the
    // ASSERT on the first save ensures that the second is reached only after a success, which
    // leaves it null.
    GError* error = nullptr;
    // Options go in as key and value strings ended by a null pointer; leaving that out would make
    // the call read past its arguments. The temporary string behind the depth lives until the
    // whole statement ends, which is long enough.
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), kFormat, &error, "depth", std::to_string(c.depth).c_str(),
                                "compression", c.rle ? "rle" : "none", nullptr))
        << error->message;
    EXPECT_EQ(ReadFile(path), saved.bytes);
    Bytes collected;
    // The plus turns the lambda into a plain function pointer, which works only while it captures
    // nothing. The byte vector therefore travels through the user data pointer.
    ASSERT_TRUE(gdk_pixbuf_save_to_callback(
        pixbuf,
        +[](const gchar* buf, gsize count, GError**, gpointer data) -> gboolean {
            auto* out = static_cast<Bytes*>(data);
            // Appends rather than assigns, because a file may arrive in several calls.
            out->insert(out->end(), buf, buf + count);
            return TRUE;
        },
        &collected, kFormat, &error, "depth", std::to_string(c.depth).c_str(), "compression", c.rle ? "rle" : "none",
        nullptr));
    EXPECT_EQ(collected, saved.bytes);
    g_object_unref(pixbuf);
}

INSTANTIATE_TEST_SUITE_P(Cases, PixbufSaving, ::testing::ValuesIn(SaveCases()), tga_test::NameOfCase<SaveCase>);

// Pins what a caller gets without naming a depth: 24 bits for three channels and 32 for four,
// uncompressed, at header bytes 16 and 2. Giving one option must leave the other at its default,
// as the RLE and 16-bit rows show.
TEST(PixbufSaveDefaults, UncompressedAt24BitsWithoutAlphaAnd32WithIt)
{
    const struct {
        int channels;
        std::vector<std::string> options;
        int imageType;
        int depth;
    } cases[] = {
        {3, {}, 2, 24},
        {4, {}, 2, 32},
        {3, {"compression", "rle"}, 10, 24},
        {4, {"compression", "rle"}, 10, 32},
        {3, {"depth", "16"}, 2, 16},
    };
    for (const auto& c : cases) {
        GdkPixbuf* pixbuf = PixbufOf(6, 3, c.channels, Noise(6, 3, c.channels, 5));
        const Saved saved = SaveToBuffer(pixbuf, c.options);
        ASSERT_TRUE(saved.ok) << saved.message;
        EXPECT_EQ(saved.bytes[2], c.imageType) << c.channels << " channels, " << c.options.size() / 2 << " options";
        EXPECT_EQ(saved.bytes[16], c.depth);
        g_object_unref(pixbuf);
    }
}

// A depth that loses alpha is said in the host library's words, as tgatool and Python say it.
void CollectMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer messages)
{
    // The text is copied into a std::string, so it can be read after the handler has returned.
    static_cast<std::vector<std::string>*>(messages)->push_back(message);
}

// Saves one RGBA picture at three depths and counts what is logged. 32 bits keeps alpha and must
// be silent; 24 bits drops it and 16 bits leaves one bit, so each of those must log exactly one
// message.
TEST(PixbufSaveDefaults, ADepthThatLosesAlphaSaysSo)
{
    std::vector<std::string> messages;
    // Catches only the "tgafilter" domain at message level. The handler holds a pointer to the
    // local vector, so it must be removed before the test returns or later messages would be
    // written to a dead object.
    const guint handler = g_log_set_handler("tgafilter", G_LOG_LEVEL_MESSAGE, CollectMessage, &messages);
    GdkPixbuf* pixbuf = PixbufOf(6, 3, 4, Noise(6, 3, 4, 5));
    for (const char* depth : {"32", "24", "16"}) {
        // Emptied for each depth, so that the count below belongs to this save alone.
        messages.clear();
        const Saved saved = SaveToBuffer(pixbuf, {"depth", depth});
        ASSERT_TRUE(saved.ok) << saved.message;
        if (std::string(depth) == "32") {
            EXPECT_TRUE(messages.empty()) << messages.front();
            continue;
        }
        // Has to be an ASSERT: the next check takes the front of the vector, which must not be
        // empty.
        ASSERT_EQ(messages.size(), 1u) << depth;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test, for example for "24-bit TGA holds ". The rest of the wording is left open.
        EXPECT_EQ(messages.front().rfind(std::string(depth) + "-bit TGA holds ", 0), 0u) << messages.front();
    }
    g_log_remove_handler("tgafilter", handler);
    g_object_unref(pixbuf);
}

// Saves a 5 x 7 window cut from a 40 x 30 picture. The window shares its parent's memory, so its
// rows lie a whole parent row apart; writing them out by stride or as one run would put
// neighbouring pixels in the file.
TEST(PixbufSaveDefaults, RowPaddingAndSubpixbufStridesAreNotSaved)
{
    const Bytes pixels = Noise(40, 30, 3, 9);
    GdkPixbuf* whole = PixbufOf(40, 30, 3, pixels);
    // 5 pixels of 3 bytes: the row stride is padded to 16 bytes.
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(whole, 3, 2, 5, 7);
    // Five pixels take 15 bytes, so a larger stride proves that there are bytes between the rows
    // for the save to skip. With a stride of 15 the test would prove nothing.
    ASSERT_GT(gdk_pixbuf_get_rowstride(part), 15);
    const Saved saved = SaveToBuffer(part, {"compression", "none"});
    ASSERT_TRUE(saved.ok) << saved.message;
    // Built from the packed source rather than from the pixbuf, so the stride plays no part in it.
    // The window covers rows 2 to 8 and columns 3 to 7; its first row is bytes 249 up to 264 of
    // the source, 15 in all.
    Pixels expected{5, 7, 3, {}};
    for (size_t y = 2; y < 9; ++y)
        expected.rows.insert(expected.rows.end(), pixels.begin() + static_cast<std::ptrdiff_t>((y * 40 + 3) * 3),
                             pixels.begin() + static_cast<std::ptrdiff_t>((y * 40 + 8) * 3));
    const Outcome back = LoadThroughLoader(saved.bytes, Feed{});
    ASSERT_FALSE(back.Failed()) << back.message;
    EXPECT_EQ(*back.pixels, expected);
    g_object_unref(part);
    g_object_unref(whole);
}

// Options given as a flat list of keys and values, and a piece of the message that the refusal
// must contain.
struct SaveRefusalCase {
    std::string name;
    std::vector<std::string> options;
    std::string words;
};

void PrintTo(const SaveRefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufSaveRefusal : public ::testing::TestWithParam<SaveRefusalCase> {};

// The picture is plain RGB, which saves without trouble when no options are given, so the options
// are the only cause of the failure. The domain and code are the same for every case; only the
// words differ.
TEST_P(PixbufSaveRefusal, IsABadOptionNamingWhatWasRefused)
{
    GdkPixbuf* pixbuf = PixbufOf(6, 3, 3, Noise(6, 3, 3, 5));
    const Saved saved = SaveToBuffer(pixbuf, GetParam().options);
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.domain, GDK_PIXBUF_ERROR);
    EXPECT_EQ(saved.code, GDK_PIXBUF_ERROR_BAD_OPTION);
    EXPECT_NE(saved.message.find(GetParam().words), std::string::npos) << saved.message;
    g_object_unref(pixbuf);
}

// The limits are tried one step past the edge: 5 comment lines against 4, 81 characters against
// 80, 41 against 40. The two plain cases put the conflicting option on either side of "plain", so
// the clash must be found whatever the order. A bad value after a good one must still refuse the
// save.
INSTANTIATE_TEST_SUITE_P(
    Options, PixbufSaveRefusal,
    ::testing::Values(SaveRefusalCase{"compression_zip", {"compression", "zip"}, "“zip”"},
                      SaveRefusalCase{"compression_empty", {"compression", ""}, "not “”"},
                      SaveRefusalCase{"compression_upper_case", {"compression", "RLE"}, "“RLE”"},
                      SaveRefusalCase{"depth_12", {"depth", "12"}, "not “12”"},
                      SaveRefusalCase{"depth_with_words", {"depth", "24 bits"}, "“24 bits”"},
                      SaveRefusalCase{"depth_after_a_good_one", {"compression", "rle", "depth", "0"}, "“0”"},
                      SaveRefusalCase{"unknown_option", {"quality", "90"}, "not “quality”"},
                      SaveRefusalCase{"a_png_text_key", {"tEXt::Author", "A. Painter"}, "not “tEXt::Author”"},
                      SaveRefusalCase{"origin_top_right", {"origin", "top-right"}, "not “top-right”"},
                      SaveRefusalCase{"origin_upper_case", {"origin", "TOP-LEFT"}, "not “TOP-LEFT”"},
                      SaveRefusalCase{"thumbnail_one", {"thumbnail", "1"}, "“thumbnail” is “yes” or “no”"},
                      SaveRefusalCase{"plain_empty", {"plain", ""}, "not “”"},
                      SaveRefusalCase{"five_comment_lines", {"comment", "1\n2\n3\n4\n5"}, "up to 4 lines; this one has 5"},
                      SaveRefusalCase{"a_comment_line_too_long", {"comment", "short\n" + std::string(81, 'x')},
                                      "comment line 2 holds at most 80 characters; this one has 81"},
                      SaveRefusalCase{"a_tab_in_a_comment", {"comment", "a\tb"}, "comment line 1 holds printable ASCII"},
                      SaveRefusalCase{"author_too_long", {"author", std::string(41, 'a')}, "author holds at most 40"},
                      SaveRefusalCase{"author_not_ascii", {"author", "Zo\xc3\xab"}, "author holds printable ASCII"},
                      SaveRefusalCase{"plain_with_a_thumbnail", {"plain", "yes", "thumbnail", "yes"}, "plain save"},
                      SaveRefusalCase{"plain_with_an_author", {"author", "A", "plain", "yes"}, "plain save"}),
    tga_test::NameOfCase<SaveRefusalCase>);

// Covers both ways a callback can refuse. An error it sets must reach the caller with its own
// domain and text; if it returns FALSE without one, the module has to supply an error, or the
// caller would see a failure with a null pointer.
TEST(PixbufSaveCallback, ARefusalOfTheBytesIsPassedOn)
{
    GdkPixbuf* pixbuf = PixbufOf(6, 3, 3, Noise(6, 3, 3, 5));
    GError* error = nullptr;
    EXPECT_FALSE(gdk_pixbuf_save_to_callback(
        pixbuf,
        +[](const gchar*, gsize, GError** e, gpointer) -> gboolean {
            g_set_error_literal(e, G_FILE_ERROR, G_FILE_ERROR_NOSPC, "disk full");
            return FALSE;
        },
        nullptr, kFormat, &error, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_FILE_ERROR);
    EXPECT_STREQ(error->message, "disk full");
    // Frees the error and sets the pointer back to null, which GLib requires before it is passed
    // to another call.
    g_clear_error(&error);

    EXPECT_FALSE(gdk_pixbuf_save_to_callback(
        pixbuf, +[](const gchar*, gsize, GError**, gpointer) -> gboolean { return FALSE; }, nullptr, kFormat, &error, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);
    EXPECT_NE(std::string(error->message).find("not taken"), std::string::npos) << error->message;
    g_clear_error(&error);
    g_object_unref(pixbuf);
}

// ---- save options, and the texts a file carries into a pixbuf

using Lines = std::array<std::string, TGA_EXTENSION_COMMENT_LINES>;
using Texts = std::map<std::string, std::string>;

// The comment option a loaded pixbuf carries for a file's comment lines: a line each, the
// empty lines at the end left out.
std::string JoinedComment(const Lines& lines)
{
    // Only empty lines at the end are dropped; those at the start or in the middle keep their
    // place. {"one", "", "three", ""} gives "one\n\nthree", {"", "second"} gives "\nsecond", and
    // four empty lines give an empty string.
    size_t count = lines.size();
    while (count > 0 && lines[count - 1].empty())
        --count;
    std::string joined;
    for (size_t i = 0; i < count; ++i) {
        // The newline goes before every line but the first, so the text does not end in one.
        if (i > 0)
            joined += '\n';
        joined += lines[i];
    }
    return joined;
}

// Options to save with and the facts expected in the file. The defaults describe a save without
// options, so a case names only what its options change.
struct SaveOptionCase {
    std::string name;
    std::vector<std::string> options;
    std::string author = {};
    Lines comments = {};
    bool topLeft = true; // the default origin
    bool stamp = false;
    bool plain = false;
};

void PrintTo(const SaveOptionCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufSaveOptions : public ::testing::TestWithParam<SaveOptionCase> {};

// Checks each save three ways: the file's own fields through FactsOf, the pixels and texts through
// a loader, and the same bytes from a save to a named file.
TEST_P(PixbufSaveOptions, ReadBackThroughTheFilesFactsAndThroughTheModule)
{
    const SaveOptionCase& c = GetParam();
    const int width = 128, height = 48; // a postage stamp of 64 x 24
    const Bytes pixels = Noise(width, height, 4, 31);
    GdkPixbuf* pixbuf = PixbufOf(width, height, 4, pixels);
    const Saved saved = SaveToBuffer(pixbuf, c.options);
    ASSERT_TRUE(saved.ok) << saved.message;

    const TgaFileFacts facts = FactsOf(saved.bytes);
    EXPECT_EQ(facts.hasFooter != 0, !c.plain);
    EXPECT_EQ(facts.hasExtension != 0, !c.plain);
    // A plain save declares no attribute bits although it is 32 bits deep, yet the pixels are
    // still expected back with all four channels further down.
    EXPECT_EQ(facts.attributeBits, c.plain ? 0 : 8);
    EXPECT_EQ(facts.topToBottom != 0, c.topLeft);
    EXPECT_EQ(facts.author, c.author);
    for (size_t i = 0; i < c.comments.size(); ++i)
        EXPECT_EQ(facts.comments[i], c.comments[i]) << "comment line " << i + 1;
    EXPECT_EQ(facts.postageStampWidth, c.stamp ? 64 : 0);
    EXPECT_EQ(facts.postageStampHeight, c.stamp ? 24 : 0);
    if (!c.plain) {
        // Only the identifier and the space after it are fixed; what follows may change without
        // breaking the test.
        EXPECT_EQ(std::string(facts.software).rfind(TGA_HOST_SOFTWARE_ID " ", 0), 0u) << facts.software;
    }

    // Whatever the origin, the pixels come back as they were, with the texts the file holds.
    Texts texts;
    // A text is expected only when it has content. The maps are compared whole, so an empty author
    // that came back as an empty option would fail just as a missing one would. Software is taken
    // from the file's facts, as its full wording is not fixed here.
    if (!c.author.empty())
        texts["tEXt::Author"] = c.author;
    if (const std::string comment = JoinedComment(c.comments); !comment.empty())
        texts["tEXt::Comment"] = comment;
    if (!c.plain)
        texts["tEXt::Software"] = facts.software;
    const Pixels source{width, height, 4, pixels};
    // A chunk of 0 feeds the file whole. Chunks of 7 bytes split the 18-byte header and the
    // structures at the end across several writes.
    for (const size_t chunk : {size_t{0}, size_t{7}}) {
        const Outcome back = LoadThroughLoader(saved.bytes, Feed{chunk});
        ASSERT_FALSE(back.Failed()) << back.message;
        EXPECT_EQ(*back.pixels, source) << "chunks of " << chunk;
        EXPECT_EQ(back.texts, texts) << "chunks of " << chunk;
    }

    // gdk_pixbuf_save hands the module a stream of the file; it gets the same bytes.
    const std::string path = tga_test::TempPath("options-" + c.name + ".tga");
    // Splits the flat list into the separate key and value arrays that gdk_pixbuf_savev wants. It
    // must outlive the call, which is given pointers into it.
    SaveOptions given(c.options);
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_savev(pixbuf, path.c_str(), kFormat, given.keys.data(), given.values.data(), &error))
        << error->message;
    EXPECT_EQ(ReadFile(path), saved.bytes);
    const Outcome fromFile = LoadFromFile(path);
    ASSERT_FALSE(fromFile.Failed()) << fromFile.message;
    EXPECT_EQ(fromFile.texts, texts);
    g_object_unref(pixbuf);
}

// The comment cases fix how the text is split: a final newline adds no fifth or empty line, an
// empty line in the middle is kept, and a repeated key replaces the earlier value. Empty texts
// count as none. "plain" may go with an origin, unlike the author and thumbnail refused above.
INSTANTIATE_TEST_SUITE_P(
    Options, PixbufSaveOptions,
    ::testing::Values(
        SaveOptionCase{.name = "none", .options = {}},
        SaveOptionCase{.name = "author", .options = {"author", "A. Painter"}, .author = "A. Painter"},
        SaveOptionCase{.name = "one_comment_line", .options = {"comment", "made on a Tuesday"},
                       .comments = {"made on a Tuesday"}},
        SaveOptionCase{.name = "four_comment_lines", .options = {"comment", "one\ntwo\nthree\nfour"},
                       .comments = {"one", "two", "three", "four"}},
        SaveOptionCase{.name = "a_final_newline_ends_the_last_line", .options = {"comment", "one\ntwo\n"},
                       .comments = {"one", "two"}},
        SaveOptionCase{.name = "an_empty_line_is_kept", .options = {"comment", "one\n\nthree"},
                       .comments = {"one", "", "three"}},
        SaveOptionCase{.name = "the_last_comment_given_counts", .options = {"comment", "first", "comment", "second"},
                       .comments = {"second"}},
        SaveOptionCase{.name = "empty_texts_are_none", .options = {"author", "", "comment", ""}},
        SaveOptionCase{.name = "top_left", .options = {"origin", "top-left"}, .topLeft = true},
        SaveOptionCase{.name = "bottom_left", .options = {"origin", "bottom-left"}, .topLeft = false},
        SaveOptionCase{.name = "thumbnail_yes", .options = {"thumbnail", "yes"}, .stamp = true},
        SaveOptionCase{.name = "thumbnail_true", .options = {"thumbnail", "true"}, .stamp = true},
        SaveOptionCase{.name = "thumbnail_no", .options = {"thumbnail", "no"}},
        SaveOptionCase{.name = "thumbnail_false", .options = {"thumbnail", "false"}},
        SaveOptionCase{.name = "plain", .options = {"plain", "yes"}, .plain = true},
        SaveOptionCase{.name = "plain_and_bottom_left", .options = {"plain", "true", "origin", "bottom-left"},
                       .topLeft = false, .plain = true},
        SaveOptionCase{.name = "plain_and_top_left", .options = {"plain", "true", "origin", "top-left"},
                       .plain = true},
        SaveOptionCase{.name = "not_plain", .options = {"plain", "no"}},
        SaveOptionCase{.name = "all_at_once",
                       .options = {"compression", "rle", "depth", "32", "author", "A. Painter", "comment",
                                   "line one\nline two", "origin", "top-left", "thumbnail", "yes"},
                       .author = "A. Painter",
                       .comments = {"line one", "line two"},
                       .topLeft = true,
                       .stamp = true}),
    tga_test::NameOfCase<SaveOptionCase>);

// Saves a picture of four flat quadrants with a thumbnail, once for each origin, and samples the
// stamp. A stamp stored in a different row order from its file would come back with its top and
// bottom colours swapped.
TEST(PixbufSaveOptions, APostageStampIsThePictureMadeSmallInTheFilesOrder)
{
    // Quadrants of four colours: the stamp's own quadrants hold them, in either origin.
    const int width = 128, height = 64;
    Bytes pixels;
    const uint8_t colours[4][4] = {{230, 30, 40, 255}, {20, 200, 60, 128}, {30, 60, 220, 0}, {250, 210, 20, 255}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Quadrants are numbered by row: 0 and 1 across the top, 2 and 3 below. The pixel at x
            // = 10, y = 40 gives 2 + 0, the third colour. The sampling loop below uses the same
            // numbering.
            const uint8_t* c = colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            pixels.insert(pixels.end(), c, c + 4);
        }
    GdkPixbuf* pixbuf = PixbufOf(width, height, 4, pixels);
    for (const char* origin : {"bottom-left", "top-left"}) {
        const Saved saved = SaveToBuffer(pixbuf, {"thumbnail", "yes", "origin", origin});
        ASSERT_TRUE(saved.ok) << saved.message;
        TgaLoadOptions options;
        // The defaults have to be filled in before the form is chosen, or they would overwrite it.
        TgaLoadOptionsInit(&options);
        options.form = TGA_LOAD_RGBA;
        TgaPicture stamp{};
        TgaHostError error{};
        ASSERT_EQ(TgaHostLoadPostageStampMemory(Host(), saved.bytes.data(), saved.bytes.size(), &options, &stamp,
                                                &error),
                  TGA_HOST_OK)
            << origin << ": " << error.message;
        EXPECT_EQ(stamp.width, 64);
        EXPECT_EQ(stamp.height, 32);
        for (int q = 0; q < 4; ++q) {
            uint8_t rgba[4];
            // Samples the centre of each 32 x 16 quadrant, away from the borders where shrinking
            // may blend colours. Quadrant 3 is read at x = 48, y = 24.
            TgaPictureColour(&stamp, (q % 2) * 32 + 16, (q / 2) * 16 + 8, rgba);
            EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4), std::vector<uint8_t>(colours[q], colours[q] + 4))
                << origin << ", quadrant " << q;
        }
        // Each origin loads a stamp of its own, so it is released inside the loop.
        TgaPictureFree(&stamp);
    }
    g_object_unref(pixbuf);
}

// The refused keys include near misses such as "Author" and "comments", so names must match
// exactly, case included. "tEXt::Author" is refused too: a loaded pixbuf carries its author under
// that key, but a save takes it as "author".
TEST(PixbufFormat, SaysWhichSaveOptionsItTakes)
{
    GdkPixbufFormat* format = OurFormat();
    ASSERT_NE(format, nullptr);
    for (const char* key : {"compression", "depth", "origin", "thumbnail", "plain", "author", "comment"})
        EXPECT_TRUE(gdk_pixbuf_format_is_save_option_supported(format, key)) << key;
    for (const char* key : {"quality", "tEXt::Author", "Author", "comments", ""})
        EXPECT_FALSE(gdk_pixbuf_format_is_save_option_supported(format, key)) << key;
}

// A file with a TGA 2.0 ending after its pixels.
Bytes WithEnding(const TgaBuilder& b, const tga_test::Tga2Ending& ending)
{
    return ending.AppendTo(b.Build());
}

// Fills just the text fields and the software version; everything else in the area keeps its
// default. The version counts hundredths, so 210 with the letter 'b' reads as 2.10b, while 0 with
// a space stands for no version.
tga_test::ExtensionArea Texted(const std::string& author, const Lines& comments, const std::string& software,
                               uint16_t version, char letter)
{
    tga_test::ExtensionArea area;
    area.author = author;
    area.comments = comments;
    area.software = software;
    area.version = version;
    area.letter = letter;
    return area;
}

// A complete file and the exact set of options its pixbuf should carry; an empty map means that no
// text may appear.
struct TextCase {
    std::string name;
    Bytes file;
    Texts texts;
};

void PrintTo(const TextCase& c, std::ostream* out)
{
    *out << c.name;
}

// Builds files that differ in how their pixels are decoded and in what follows them. The last
// three have no usable texts, and they must still load as pictures.
std::vector<TextCase> TextCases()
{
    TgaBuilder rle = tga_test::TrueColour(5, 2, 24, true);
    rle.pixels = tga_test::PackRle(tga_test::MixedPixels(10, 3, 6), 3, 5);
    tga_test::ExtensionArea alpha = Texted("A. Painter", {}, "", 0, ' ');
    alpha.attributeType = TGA_ATTRIBUTES_ALPHA;
    tga_test::Tga2Ending lying{.extension = Texted("A. Painter", {}, "", 0, ' ')};
    // Points the footer at byte 1,048,576, far past the end of a file with six pixels. The picture
    // must load all the same, without the author that the area holds.
    lying.extensionOffset = 1u << 20;
    // What the first case should yield: the empty second comment line stays, the empty fourth is
    // dropped, and the version and its letter are joined to the software name.
    const Texts painted = {{"tEXt::Author", "A. Painter"},
                           {"tEXt::Comment", "first\n\nthird"},
                           {"tEXt::Software", "Paint 2.10b"}};
    return {
        // Rows shown as they arrive; the texts come at close, from the file's end.
        {"raw_24_shown_as_it_arrives",
         WithEnding(WithPixels(tga_test::TrueColour(9, 4, 24), 1),
                    {.extension = Texted("A. Painter", {"first", "", "third", ""}, "Paint", 210, 'b')}),
         painted},
        {"raw_32_decoded_at_close", WithEnding(WithPixels(tga_test::TrueColour(9, 4, 32), 2), {.extension = alpha}),
         {{"tEXt::Author", "A. Painter"}}},
        {"rle_24", WithEnding(rle, {.extension = Texted("", {"", "second"}, "Paint", 0, ' ')}),
         {{"tEXt::Comment", "\nsecond"}, {"tEXt::Software", "Paint"}}},
        // Texts as the host library gives them: Latin-1 made UTF-8, control characters '?'.
        {"latin_1_and_control_characters",
         WithEnding(WithPixels(tga_test::TrueColour(3, 2, 24), 3),
                    {.extension = Texted("A\x1b[2J \xe9", {"tab\there"}, "", 0, ' ')}),
         {{"tEXt::Author", "A?[2J \xc3\xa9"}, {"tEXt::Comment", "tab?here"}}},
        {"no_ending", WithPixels(tga_test::TrueColour(3, 2, 24), 4).Build(), {}},
        {"a_footer_without_an_extension_area", WithEnding(WithPixels(tga_test::TrueColour(3, 2, 24), 5), {}), {}},
        {"an_extension_area_past_the_end", WithEnding(WithPixels(tga_test::TrueColour(3, 2, 24), 6), lying), {}},
    };
}

class PixbufTexts : public ::testing::TestWithParam<TextCase> {};

// The texts sit at the end of the file, so a loader meets them only after the pixels. Every
// feeding pattern must still give the same options as a direct load.
TEST_P(PixbufTexts, AreThePixbufsOptionsWhateverWayItLoads)
{
    const TextCase& c = GetParam();
    const Outcome fromFile = LoadFromFile(TempTga("texts-" + c.name, c.file));
    ASSERT_FALSE(fromFile.Failed()) << fromFile.message;
    EXPECT_EQ(fromFile.texts, c.texts) << "gdk_pixbuf_new_from_file";
    // The last feed also asks for another size, so the texts have to survive scaling as well.
    for (const Feed& feed : {Feed{1}, Feed{7}, Feed{4096}, Feed{0}, Feed{0, 2, 1}}) {
        const Outcome o = LoadThroughLoader(c.file, feed);
        ASSERT_FALSE(o.Failed()) << o.message;
        EXPECT_EQ(o.texts, c.texts) << "a loader in chunks of " << feed.chunk << (feed.askWidth > 0 ? ", scaled" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PixbufTexts, ::testing::ValuesIn(TextCases()), tga_test::NameOfCase<TextCase>);

// ---- saves into what gdk-pixbuf hands the module

struct Blocks {
    // Keeps the size of every call beside the joined bytes, so that both the blocks and the whole
    // file can be checked.
    std::vector<size_t> sizes;
    Bytes bytes;
};

gboolean CollectBlock(const gchar* buffer, gsize count, GError**, gpointer data)
{
    auto* blocks = static_cast<Blocks*>(data);
    blocks->sizes.push_back(count);
    blocks->bytes.insert(blocks->bytes.end(), buffer, buffer + count);
    return TRUE;
}

// Takes the callback's bytes as the reference, then compares a save to a buffer, to a named file
// and to a stream with them.
TEST(PixbufStreamSave, BlocksGoOutAsTheyAreMadeAndEveryWayGetsTheSameBytes)
{
    const int width = 1024, height = 600; // 2.4 MB of pixels: the file in several blocks
    GdkPixbuf* pixbuf = PixbufOf(width, height, 4, Noise(width, height, 4, 41));
    Blocks blocks;
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_save_to_callback(pixbuf, CollectBlock, &blocks, kFormat, &error, nullptr)) << error->message;
    // An exact sum: header, pixels, extension area and footer, and nothing else. A default save
    // that began to carry an image ID or a postage stamp would fail here.
    EXPECT_EQ(blocks.bytes.size(), size_t{TGA_HEADER_SIZE} + size_t{width} * height * 4 + TGA_EXTENSION_SIZE +
                                       TGA_FOOTER_SIZE);
    // Follows from the block limit checked next: 2,457,600 bytes of pixels cannot fit in two
    // blocks of 1,048,576. Changing the picture's size or the limit means working this number out
    // again.
    EXPECT_GE(blocks.sizes.size(), 3u);
    EXPECT_LE(*std::max_element(blocks.sizes.begin(), blocks.sizes.end()), size_t{1} << 20);

    EXPECT_EQ(SaveToBuffer(pixbuf, {}).bytes, blocks.bytes) << "gdk_pixbuf_save_to_buffer";
    const std::string path = tga_test::TempPath("stream-save.tga");
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), kFormat, &error, nullptr)) << error->message;
    EXPECT_EQ(ReadFile(path), blocks.bytes) << "gdk_pixbuf_save";
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    ASSERT_TRUE(gdk_pixbuf_save_to_stream(pixbuf, memory, kFormat, nullptr, &error, nullptr)) << error->message;
    ASSERT_TRUE(g_output_stream_close(memory, nullptr, nullptr));
    // The stream owns this memory, so the bytes are copied out before it is released. The data
    // size used below counts what was written, not the buffer's capacity, which may be larger.
    const auto* data = static_cast<const uint8_t*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
    EXPECT_EQ(Bytes(data, data + g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory))), blocks.bytes)
        << "gdk_pixbuf_save_to_stream";
    g_object_unref(memory);
    g_object_unref(pixbuf);
}

bool IsCharacterDevice(const char* path)
{
    // lstat does not follow links, so a symbolic link to a device does not count as one. Only the
    // real node passes.
    struct stat status {};
    return lstat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

struct DeviceFullCase {
    std::string name;
    int width;
    int height;
};

void PrintTo(const DeviceFullCase& c, std::ostream* out)
{
    *out << c.name;
}

class PixbufDeviceFull : public ::testing::TestWithParam<DeviceFullCase> {};

// gdk_pixbuf_save removes the file it was given when a save fails, a device node too where the
// user may; it is given a link to /dev/full, which it removes instead.
TEST_P(PixbufDeviceFull, EverySaveFailsWithNoSpaceLeftOnDevice)
{
    const DeviceFullCase& c = GetParam();
    // /dev/full is the Linux device on which every write fails with ENOSPC. The test checks that
    // it is there before the save and again after it.
    ASSERT_TRUE(IsCharacterDevice("/dev/full"));
    GdkPixbuf* pixbuf = PixbufOf(c.width, c.height, 3, Noise(c.width, c.height, 3, 43));
    const std::string link = tga_test::TempPath("full-" + c.name + ".tga");
    // A link left by an earlier run would make symlink fail because the name exists.
    std::filesystem::remove(link);
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0) << std::strerror(errno);
    GError* error = nullptr;
    EXPECT_FALSE(gdk_pixbuf_save(pixbuf, link.c_str(), kFormat, &error, nullptr));
    ASSERT_NE(error, nullptr);
    // The failure comes from a file that gdk-pixbuf opened, so the error belongs to the file
    // domain. The stream further down reports the same condition in the I/O domain instead.
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC)) << error->message;
    EXPECT_EQ(std::string(error->message).rfind("Cannot save the TGA image: cannot write: No space left on device", 0),
              0u)
        << error->message;
    g_clear_error(&error);
    EXPECT_TRUE(IsCharacterDevice("/dev/full"));
    // A failure the module reports is one gdk-pixbuf cleans up after; one that only its closing
    // of the file met would leave the file.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    // Does nothing when the link is already gone, as expected; it tidies up when the check above
    // has failed.
    std::filesystem::remove(link);

    // A stream's own reason is passed on.
    const int descriptor = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    // TRUE hands the descriptor to the stream, which closes it when released. Closing it here as
    // well would close it twice.
    GOutputStream* stream = g_unix_output_stream_new(descriptor, TRUE);
    EXPECT_FALSE(gdk_pixbuf_save_to_stream(pixbuf, stream, kFormat, nullptr, &error, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE)) << error->message;
    EXPECT_NE(std::string(error->message).find("No space left on device"), std::string::npos) << error->message;
    g_clear_error(&error);
    g_object_unref(stream);
    g_object_unref(pixbuf);
}

// 10 x 10 pixels make 300 bytes, few enough to stay in a buffer until the flush. 700 x 700 make
// 1,470,000, more than the 1,048,576 bytes that one block may hold. Both must give the same error,
// though it arises at different moments.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PixbufDeviceFull,
    // The small file waits in stdio's buffer until the module flushes it; the large one fails at a write.
    ::testing::Values(DeviceFullCase{"held_until_the_flush", 10, 10}, DeviceFullCase{"past_a_block", 700, 700}),
    tga_test::NameOfCase<DeviceFullCase>);

} // namespace
