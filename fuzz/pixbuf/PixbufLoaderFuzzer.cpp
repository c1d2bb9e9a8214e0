// PixbufLoaderFuzzer.cpp - the loader module through a GdkPixbufLoader, on arbitrary bytes cut
// into arbitrary chunks: what a thumbnailer does with files from anywhere.
//
// Input: the file's bytes. Its last byte (when there are two or more) also plays the program:
//   bits 0-5  seed the chunk lengths (from 1 byte up to the whole input)
//   bits 6-7  what the size-prepared handler answers: 0, 1 keep the size, 2 halves it (the
//             loader scales), 3 asks for 0 x 0 (the program wants no pixels)
// The last byte stays in the file: bytes after a TGA's pixels are ignored by its readers.
//
// The host library's own load of the same bytes says what must happen: a picture it decodes
// arrives unchanged (or scaled to the size asked), a file it refuses fails with a GError in
// GDK_PIXBUF_ERROR; and after every input the kernel holds no block and no open file. The
// header decides early: a header the host library's check refuses fails the write that brings
// its last byte, and an input longer than the header allows fails. Rows of an uncompressed file
// arrive as bands while the bytes come in: each band reported holds the host library's rows,
// and no row is reported twice. The pixbuf's text options are the texts the host library reads
// from the file's extension area.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "KernelTestControl.h"
#include "TgaFormat.h"
#include "TgaHost.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "pixbuf fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}

#define PIXBUF_CHECK(condition, detail) ((condition) ? void(0) : Fail(#condition, detail))

const TgaHost* Host()
{
    static const TgaHost* host = [] {
        // Before gdk-pixbuf reads a module cache: the one that lists this build's module alone.
        g_setenv("GDK_PIXBUF_MODULE_FILE", TGA_PIXBUF_FUZZ_CACHE, TRUE);
        TgaHostError error{};
        const TgaHost* opened = TgaHostOpen(nullptr, &error);
        PIXBUF_CHECK(opened != nullptr, error.message);
        return opened;
    }();
    return host;
}

struct Reference {
    bool loaded = false;
    TgaPicture picture{};
    std::string why;
};

Reference HostLoad(const uint8_t* data, size_t size)
{
    Reference r;
    const TgaHost* host = Host();
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = TGA_LOAD_RGB_OR_RGBA;
    TgaHostError error{};
    r.loaded = size > 0 && TgaHostLoadMemory(host, data, size, &options, &r.picture, &error) == TGA_HOST_OK;
    r.why = error.message;
    // A picture without pixels is one no pixbuf can hold.
    if (r.loaded && (r.picture.width == 0 || r.picture.height == 0)) {
        TgaPictureFree(&r.picture);
        r.loaded = false;
    }
    return r;
}

enum class Answer { Keep, Half, Nothing };

struct Program {
    Answer answer = Answer::Keep;
    int askedWidth = -1;
    int askedHeight = -1;
    const Reference* reference = nullptr;
    std::vector<int> reported; // area-updated signals that covered each row
    bool prepared = false;
};

void OnSize(GdkPixbufLoader* loader, int width, int height, gpointer data)
{
    auto* program = static_cast<Program*>(data);
    if (program->answer == Answer::Half) {
        program->askedWidth = width > 1 ? width / 2 : 1;
        program->askedHeight = height > 1 ? height / 2 : 1;
        gdk_pixbuf_loader_set_size(loader, program->askedWidth, program->askedHeight);
    } else if (program->answer == Answer::Nothing) {
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

void OnPrepared(GdkPixbufLoader*, gpointer data)
{
    static_cast<Program*>(data)->prepared = true;
}

// A band as it is reported: inside the picture and, unless the picture is scaled, each row
// once and, where the host library decodes the file, holding its rows.
void OnUpdated(GdkPixbufLoader* loader, int x, int y, int width, int height, gpointer data)
{
    auto* program = static_cast<Program*>(data);
    PIXBUF_CHECK(program->prepared, "an area updated before the pixbuf was prepared");
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    PIXBUF_CHECK(pixbuf != nullptr, "an area updated without a pixbuf");
    const int pixbufWidth = gdk_pixbuf_get_width(pixbuf), pixbufHeight = gdk_pixbuf_get_height(pixbuf);
    PIXBUF_CHECK(x == 0 && width == pixbufWidth && y >= 0 && height > 0 && y + height <= pixbufHeight,
                 std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(width) + " x " +
                     std::to_string(height));
    // A loader asked for another size reports its scaled picture once, when it closes.
    if (program->answer != Answer::Keep)
        return;
    program->reported.resize(static_cast<size_t>(pixbufHeight));
    for (int row = y; row < y + height; ++row)
        PIXBUF_CHECK(++program->reported[static_cast<size_t>(row)] == 1, "row " + std::to_string(row) + " again");
    const Reference* reference = program->reference;
    if (reference == nullptr || !reference->loaded || pixbufWidth != reference->picture.width ||
        gdk_pixbuf_get_n_channels(pixbuf) != reference->picture.channels)
        return;
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const auto rowBytes = static_cast<size_t>(width) * static_cast<size_t>(reference->picture.channels);
    for (int row = y; row < y + height; ++row)
        PIXBUF_CHECK(std::memcmp(pixels + static_cast<size_t>(row) * stride,
                                 reference->picture.pixels + static_cast<size_t>(row) *
                                                                 static_cast<size_t>(reference->picture.stride),
                                 rowBytes) == 0,
                     "row " + std::to_string(row) + " as it arrived");
}

// Every byte of the pixbuf against the host library's picture.
void CheckSamePixels(GdkPixbuf* pixbuf, const TgaPicture& picture)
{
    PIXBUF_CHECK(gdk_pixbuf_get_width(pixbuf) == picture.width && gdk_pixbuf_get_height(pixbuf) == picture.height,
                 std::to_string(gdk_pixbuf_get_width(pixbuf)) + " x " + std::to_string(gdk_pixbuf_get_height(pixbuf)));
    PIXBUF_CHECK(gdk_pixbuf_get_n_channels(pixbuf) == picture.channels &&
                     gdk_pixbuf_get_has_alpha(pixbuf) == (picture.form == TGA_FORM_RGBA),
                 std::to_string(gdk_pixbuf_get_n_channels(pixbuf)));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const auto rowBytes = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.channels);
    for (size_t y = 0; y < static_cast<size_t>(picture.height); ++y)
        PIXBUF_CHECK(std::memcmp(pixels + y * stride, picture.pixels + y * static_cast<size_t>(picture.stride),
                                 rowBytes) == 0,
                     "row " + std::to_string(y));
}

// The texts the pixbuf carries are the file's, as the host library reads them, and UTF-8.
void CheckTexts(GdkPixbuf* pixbuf, const uint8_t* data, size_t size)
{
    TgaFileFacts facts{};
    const bool read = TgaHostInfoMemory(Host(), data, size, &facts, nullptr) == TGA_HOST_OK && facts.hasExtension;
    std::string comment;
    int lines = TGA_EXTENSION_COMMENT_LINES;
    while (read && lines > 0 && facts.comments[lines - 1][0] == 0)
        --lines;
    for (int i = 0; read && i < lines; ++i) {
        if (i > 0)
            comment += '\n';
        comment += facts.comments[i];
    }
    const struct {
        const char* key;
        std::string expected;
    } texts[] = {{"tEXt::Author", read ? facts.author : ""},
                 {"tEXt::Comment", comment},
                 {"tEXt::Software", read ? facts.software : ""}};
    for (const auto& text : texts) {
        const gchar* value = gdk_pixbuf_get_option(pixbuf, text.key);
        PIXBUF_CHECK((value == nullptr && text.expected.empty()) || (value != nullptr && value == text.expected),
                     std::string(text.key) + " is " + (value != nullptr ? value : "missing"));
        PIXBUF_CHECK(value == nullptr || g_utf8_validate(value, -1, nullptr), std::string(text.key) + " is no UTF-8");
    }
}

// What the header alone decides: whether the host library's check refuses it, and how many
// bytes it allows.
struct HeaderVerdict {
    bool refused = false;
    uint64_t bound = UINT64_MAX;
};

HeaderVerdict JudgeHeader(const uint8_t* data, size_t size)
{
    HeaderVerdict verdict;
    if (size < TGA_HEADER_SIZE)
        return verdict;
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = TGA_LOAD_RGB_OR_RGBA;
    TgaFileFacts facts{};
    verdict.refused = TgaHostCheckLoad(Host(), data, TGA_HEADER_SIZE, &options, &facts, nullptr) != TGA_HOST_OK ||
                      facts.width == 0 || facts.height == 0;
    verdict.bound = std::min(TgaHeaderInputBound(data), TgaInputLimit(0));
    return verdict;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reference reference = HostLoad(data, size);
    const HeaderVerdict header = JudgeHeader(data, size);
    const uint8_t choice = size >= 2 ? data[size - 1] : 0;
    Program program;
    program.answer = (choice >> 6) == 2 ? Answer::Half : (choice >> 6) == 3 ? Answer::Nothing : Answer::Keep;
    program.reference = &reference;

    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tgafilter", &error);
    PIXBUF_CHECK(loader != nullptr, error != nullptr ? error->message : "");
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSize), &program);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(OnPrepared), &program);
    g_signal_connect(loader, "area-updated", G_CALLBACK(OnUpdated), &program);

    // Chunk lengths from a small generator: single bytes, short and long pieces.
    uint32_t state = 0x9E3779B9u ^ (choice & 0x3Fu);
    bool ok = true;
    for (size_t at = 0; ok && at < size;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t limits[4] = {1, 16, 4096, size};
        const size_t chunk = 1 + state % limits[(state >> 8) & 3];
        const size_t count = chunk < size - at ? chunk : size - at;
        ok = gdk_pixbuf_loader_write(loader, data + at, count, &error);
        at += count;
        PIXBUF_CHECK(!ok || !header.refused || at < TGA_HEADER_SIZE,
                     "a write past the header went through where the header's check refuses");
    }
    if (ok)
        ok = gdk_pixbuf_loader_close(loader, &error);
    else
        gdk_pixbuf_loader_close(loader, nullptr);

    const bool wanted = reference.loaded && program.answer != Answer::Nothing && size <= header.bound;
    if (ok) {
        PIXBUF_CHECK(wanted, "the loader succeeded where the host library says: " + reference.why);
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        PIXBUF_CHECK(pixbuf != nullptr, "a closed loader without a pixbuf");
        if (program.answer == Answer::Half)
            PIXBUF_CHECK(gdk_pixbuf_get_width(pixbuf) == program.askedWidth &&
                             gdk_pixbuf_get_height(pixbuf) == program.askedHeight,
                         "not scaled to the size asked");
        else
            CheckSamePixels(pixbuf, reference.picture);
        CheckTexts(pixbuf, data, size);
        if (program.answer == Answer::Keep)
            PIXBUF_CHECK(program.reported == std::vector<int>(static_cast<size_t>(reference.picture.height), 1),
                         "not every row was reported once");
    } else {
        PIXBUF_CHECK(!wanted, std::string("the loader failed on a picture the host library decodes: ") +
                                  (error != nullptr ? error->message : "no error"));
        PIXBUF_CHECK(error != nullptr && error->domain == GDK_PIXBUF_ERROR && error->message[0] != 0,
                     "a failure without its GError");
    }
    g_clear_error(&error);
    g_object_unref(loader);
    if (reference.loaded)
        TgaPictureFree(&reference.picture);
    PIXBUF_CHECK(kernel_test::LiveBlockCount() == 0 && kernel_test::LiveHandleCount() == 0,
                 "the kernel still holds " + std::to_string(kernel_test::LiveBlockCount()) + " blocks and " +
                     std::to_string(kernel_test::LiveHandleCount()) + " files");
    return 0;
}
