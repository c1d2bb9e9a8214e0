// PixbufSupport.h - what the loader module's tests and probe share: a pixbuf's pixels without
// their row padding, and the outcome of a load through gdk_pixbuf_new_from_file or through a
// GdkPixbufLoader fed in chunks, with what its signals said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tga_pixbuf {

// The name the module registers its format under.
inline constexpr const char* kFormat = "tgafilter";

using Bytes = std::vector<uint8_t>;

struct Pixels {
    int width = 0;
    int height = 0;
    int channels = 0; // 3 or 4
    Bytes rows;       // width x channels bytes a row, top row first, no padding

    bool operator==(const Pixels&) const = default;
};

// The pixels of an 8-bit RGB(A) pixbuf; nullopt for any other kind.
std::optional<Pixels> PixelsOf(GdkPixbuf* pixbuf);
// The options of a pixbuf whose keys begin "tEXt::": the texts a file carried.
std::map<std::string, std::string> TextsOf(GdkPixbuf* pixbuf);

struct Outcome {
    std::optional<Pixels> pixels; // set on success
    std::map<std::string, std::string> texts; // the pixbuf's options whose keys begin "tEXt::"
    GQuark domain = 0;            // on failure: the GError's
    int code = 0;
    std::string message;

    bool Failed() const { return !pixels.has_value(); }
};

// One area-updated: the area, when it came, and its pixels as they stood then.
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int64_t bytesWritten = -1; // bytes written when it came; -1: at close
    Bytes rows;                // the area's rows, width x channels bytes each, no padding

    bool operator==(const Area&) const = default;
};

// What a GdkPixbufLoader's signals reported during one load.
struct Signals {
    int sizePrepared = 0;
    int sizeWidth = -1;
    int sizeHeight = -1;
    int64_t bytesAtSize = -1; // bytes written when size-prepared came; -1: it came at close
    int areaPrepared = 0;
    int64_t bytesAtPrepared = -1; // as bytesAtSize, for area-prepared
    int areaUpdated = 0;
    std::vector<Area> areas;        // every area-updated, in order
    std::vector<std::string> order; // "size", "prepared", "updated", "closed"
    int64_t bytesAtFailure = -1;    // the bytes written up to the end of the write that failed
};

struct Feed {
    size_t chunk = 0;     // bytes a write; 0: the whole file in one write
    int askWidth = -1;    // set in size-prepared through gdk_pixbuf_loader_set_size
    int askHeight = -1;
};

// Feeds `file` to a loader of our format, chunk by chunk, then closes it.
Outcome LoadThroughLoader(const Bytes& file, const Feed& feed, Signals* signals = nullptr);
// The same for an input of `length` bytes (an endless one: as many as a test will give before
// it gives up), whose bytes from `at` on `source` writes into `out`.
using Source = std::function<void(uint64_t at, uint8_t* out, size_t count)>;
Outcome LoadThroughLoader(const Source& source, uint64_t length, const Feed& feed, Signals* signals = nullptr);
// gdk_pixbuf_new_from_file, which picks the module by the file's name and bytes.
Outcome LoadFromFile(const std::string& path);

// Save options given as key, value, key, value...: the zero-terminated key and value arrays
// gdk_pixbuf_savev and gdk_pixbuf_save_to_bufferv take, pointing into `options`.
struct SaveOptions {
    std::vector<char*> keys, values;
    explicit SaveOptions(const std::vector<std::string>& options);
};

Bytes ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& bytes);

} // namespace tga_pixbuf
