// BenchContenders.h - the three ways the benchmark loads and saves an image: our filter through
// a host that keeps a bitmap in memory, stb_image / stb_image_write, and the plain read/write
// floor that any loader or saver needs at least.
#pragma once

#include <cstdint>
#include <string>

#include "BenchImages.h"
#include "BenchTiming.h"
#include "TgaFilter.h"

namespace bench {

// A page-aligned block, touched once so that no page fault lands inside a timing.
class AlignedBytes {
public:
    AlignedBytes() = default;
    explicit AlignedBytes(uint64_t size);
    AlignedBytes(AlignedBytes&& other) noexcept;
    AlignedBytes& operator=(AlignedBytes&& other) noexcept;
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;
    ~AlignedBytes();
    uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// A host's bitmap: the record the filter sees plus its pixel storage, top row first.
struct HostBitmap {
    Bitmap record{};
    AlignedBytes storage;
    uint64_t rowBytes = 0;

    HostBitmap(int32_t width, int32_t height, int32_t bitsPerPixel);
    const uint8_t* Row(int64_t y) const { return storage.data() + static_cast<uint64_t>(y) * rowBytes; }
    uint8_t* Row(int64_t y) { return storage.data() + static_cast<uint64_t>(y) * rowBytes; }
};

// ---- our filter ----
// Loads the whole file through fltLoad; the row callback puts every row where the bitmap's
// view perspective says it belongs. Returns the filter's status.
int32_t OursLoad(const std::string& path, HostBitmap& target, int32_t readBufferSize);
// Saves `source` (top row first in memory) through fltSave; the row callback fills the row
// buffer from the bitmap's storage. Returns the filter's status.
int32_t OursSave(const std::string& path, HostBitmap& source, const PaletteEntry* palette, bool rle);

// ---- stb_image / stb_image_write ----
uint8_t* StbLoad(const std::string& path, int32_t& width, int32_t& height, int32_t& components);
void StbFree(uint8_t* pixels);
// stb_image's load of `path` as a contender: the load timed, its pixels freed untimed.
Contender StbLoadContender(const std::string& path);
bool StbSave(const std::string& path, int32_t width, int32_t height, int32_t components, const uint8_t* pixels,
             bool rle);

// ---- the floor ----
// One read of the whole file into `file`, then one copy of every row into the bitmap, the
// rows placed as the file's orientation says.
bool FloorLoad(const std::string& path, AlignedBytes& file, uint64_t fileBytes, uint64_t pixelOffset,
               bool bottomUp, HostBitmap& target);
// Where an uncompressed TGA file's pixels start and whether its rows are stored bottom first,
// for FloorLoad; false for a file too short to say.
bool RawPixelLayout(const std::string& file, uint64_t& pixelOffset, bool& bottomUp);
// One write of the image's bytes.
bool FloorSave(const std::string& path, const uint8_t* bytes, uint64_t count);
// The writes a TGA saver that writes one row at a time makes, without any encoder: the
// `header` bytes, then one write per row straight from the bitmap, bottom row first.
bool RowWritesSave(const std::string& path, const std::string& header, const HostBitmap& source);

uint64_t FileSize(const std::string& path);
bool ReadWholeFile(const std::string& path, std::string& bytes);

} // namespace bench
