/*
 * Turns gdk-pixbuf results into plain values that can be compared after the GObjects are gone.
 * Both load routes end in FromResult, which copies pixels and texts out of the pixbuf, or the
 * details out of the GError. On the loader route the signal handlers share one Watch, local to the
 * load; the feeding loop updates its byte count before each write and its closing flag before the
 * close, so the handlers can tell how much input had been handed over. The remaining helpers move
 * whole files and build save option arrays.
 */
#include "PixbufSupport.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tga_pixbuf {

std::optional<Pixels> PixelsOf(GdkPixbuf* pixbuf)
{
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        channels != (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3))
        return std::nullopt;
    Pixels p;
    p.width = gdk_pixbuf_get_width(pixbuf);
    p.height = gdk_pixbuf_get_height(pixbuf);
    p.channels = channels;
    const auto rowBytes = static_cast<size_t>(p.width) * static_cast<size_t>(channels);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    // Rows are copied one at a time because the stride may exceed the row's own bytes, and the
    // last row need not be padded out to a full stride. With width 3 and 3 channels, 9 bytes are
    // taken from each row even if rows start 12 bytes apart.
    const guint8* base = gdk_pixbuf_read_pixels(pixbuf);
    p.rows.resize(rowBytes * static_cast<size_t>(p.height));
    for (size_t y = 0; y < static_cast<size_t>(p.height); ++y)
        std::memcpy(p.rows.data() + y * rowBytes, base + y * stride, rowBytes);
    return p;
}

std::map<std::string, std::string> TextsOf(GdkPixbuf* pixbuf)
{
    std::map<std::string, std::string> texts;
    // The table returned is a new reference, released below, but its strings still belong to the
    // pixbuf, so they are copied into std::string.
    GHashTable* options = gdk_pixbuf_get_options(pixbuf);
    GHashTableIter at;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&at, options);
    while (g_hash_table_iter_next(&at, &key, &value))
        if (std::strncmp(static_cast<const char*>(key), "tEXt::", 6) == 0)
            texts[static_cast<const char*>(key)] = static_cast<const char*>(value);
    g_hash_table_unref(options);
    return texts;
}

namespace {

// Takes ownership of the error and frees it; the pixbuf is only read, and the caller keeps its
// reference.
Outcome FromResult(GdkPixbuf* pixbuf, GError* error)
{
    Outcome outcome;
    if (pixbuf != nullptr) {
        outcome.pixels = PixelsOf(pixbuf);
        outcome.texts = TextsOf(pixbuf);
        // A pixbuf of another kind counts as failed, under a domain of its own with code 0, though
        // its texts are kept.
        if (!outcome.pixels) {
            outcome.message = "the pixbuf is not 8-bit RGB or RGBA";
            outcome.domain = g_quark_from_static_string("tga-pixbuf-test");
        }
    } else if (error != nullptr) {
        outcome.domain = error->domain;
        outcome.code = error->code;
        outcome.message = error->message;
    } else {
        outcome.message = "no pixbuf and no error";
    }
    if (error != nullptr)
        g_error_free(error);
    return outcome;
}

// Handed to the handlers as their data pointer, so it must outlive the loader's last signal.
struct Watch {
    Signals* signals;
    int64_t written = 0;
    bool closing = false;
    const Feed* feed;
};

void OnSize(GdkPixbufLoader* loader, int width, int height, gpointer data)
{
    auto* watch = static_cast<Watch*>(data);
    Signals& s = *watch->signals;
    ++s.sizePrepared;
    s.sizeWidth = width;
    s.sizeHeight = height;
    s.bytesAtSize = watch->closing ? -1 : watch->written;
    s.order.push_back("size");
    // A negative askWidth leaves the loader to use the file's own size.
    if (watch->feed->askWidth >= 0)
        gdk_pixbuf_loader_set_size(loader, watch->feed->askWidth, watch->feed->askHeight);
}

void OnPrepared(GdkPixbufLoader*, gpointer data)
{
    auto* watch = static_cast<Watch*>(data);
    Signals& s = *watch->signals;
    ++s.areaPrepared;
    s.bytesAtPrepared = watch->closing ? -1 : watch->written;
    s.order.push_back("prepared");
}

void OnUpdated(GdkPixbufLoader* loader, int x, int y, int width, int height, gpointer data)
{
    auto* watch = static_cast<Watch*>(data);
    Signals& s = *watch->signals;
    ++s.areaUpdated;
    Area area{x, y, width, height, watch->closing ? -1 : watch->written, {}};
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The pixels are copied only if the area lies wholly inside the pixbuf; otherwise the area is
    // still recorded, with empty rows, so a test can see the bad rectangle.
    if (pixbuf != nullptr && x >= 0 && y >= 0 && width >= 0 && height >= 0 &&
        x + width <= gdk_pixbuf_get_width(pixbuf) && y + height <= gdk_pixbuf_get_height(pixbuf)) {
        const auto channels = static_cast<size_t>(gdk_pixbuf_get_n_channels(pixbuf));
        const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
        const guint8* base = gdk_pixbuf_read_pixels(pixbuf);
        for (int row = y; row < y + height; ++row) {
            const guint8* start = base + static_cast<size_t>(row) * stride + static_cast<size_t>(x) * channels;
            area.rows.insert(area.rows.end(), start, start + static_cast<size_t>(width) * channels);
        }
    }
    s.areas.push_back(std::move(area));
    s.order.push_back("updated");
}

void OnClosed(GdkPixbufLoader*, gpointer data)
{
    static_cast<Watch*>(data)->signals->order.push_back("closed");
}

} // namespace

Outcome LoadThroughLoader(const Bytes& file, const Feed& feed, Signals* signals)
{
    // Capturing by reference is enough, since the source is called only before the other overload
    // returns.
    const Source source = [&file](uint64_t at, uint8_t* out, size_t count) {
        std::memcpy(out, file.data() + at, count);
    };
    return LoadThroughLoader(source, file.size(), feed, signals);
}

Outcome LoadThroughLoader(const Source& source, uint64_t length, const Feed& feed, Signals* signals)
{
    Signals ignored;
    Watch watch{signals != nullptr ? signals : &ignored, 0, false, &feed};
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(kFormat, &error);
    if (loader == nullptr)
        return FromResult(nullptr, error);
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSize), &watch);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(OnPrepared), &watch);
    g_signal_connect(loader, "area-updated", G_CALLBACK(OnUpdated), &watch);
    g_signal_connect(loader, "closed", G_CALLBACK(OnClosed), &watch);

    // The floor of 1 keeps the loop's step above zero for an empty input. A length of 10 with
    // chunk 4 gives writes of 4, 4 and 2 bytes.
    const size_t chunk = feed.chunk == 0 ? static_cast<size_t>(std::max<uint64_t>(length, 1)) : feed.chunk;
    Bytes piece(std::min<uint64_t>(chunk, length));
    bool ok = true;
    for (uint64_t at = 0; ok && at < length; at += chunk) {
        const auto count = static_cast<size_t>(std::min<uint64_t>(chunk, length - at));
        source(at, piece.data(), count);
        // Set before the write because signals are emitted from inside it; the count therefore
        // includes the piece being written.
        watch.written = static_cast<int64_t>(at + count);
        ok = gdk_pixbuf_loader_write(loader, piece.data(), count, &error);
        if (!ok)
            watch.signals->bytesAtFailure = watch.written;
    }
    watch.closing = true;
    // A failed write has closed the loader already; closing again only confirms it.
    if (ok)
        ok = gdk_pixbuf_loader_close(loader, &error);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this pixbuf, so its contents must be copied out before the unref below.
    Outcome outcome = FromResult(ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr, error);
    if (ok && outcome.Failed() && outcome.message == "no pixbuf and no error")
        outcome.message = "the loader closed cleanly without a pixbuf";
    g_object_unref(loader);
    return outcome;
}

Outcome LoadFromFile(const std::string& path)
{
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    Outcome outcome = FromResult(pixbuf, error);
    // Unlike the loader's pixbuf, this one comes with a reference the caller must drop.
    if (pixbuf != nullptr)
        g_object_unref(pixbuf);
    return outcome;
}

// A file that cannot be opened gives empty bytes, just as an empty file does.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out errors in buffered output while they can still be returned; the
    // destructor would swallow them.
    return static_cast<bool>(out.flush());
}

// The strings must outlive this object and stay unmodified, as only pointers are stored. A last
// key without a value is dropped: three strings make one pair.
SaveOptions::SaveOptions(const std::vector<std::string>& options)
{
    for (size_t i = 0; i + 1 < options.size(); i += 2) {
        keys.push_back(const_cast<char*>(options[i].c_str()));
        values.push_back(const_cast<char*>(options[i + 1].c_str()));
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
}

} // namespace tga_pixbuf
