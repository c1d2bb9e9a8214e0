// TgaHost.h - what a host does around the filter: a bitmap with storage, rows placed by the
// view perspective, pixels converted inside the callbacks, the prepared bitmap, row buffer
// and SaveContext of a save.
#pragma once

#include <cstdint>
#include <string>

#include "FilterLibrary.h"
#include "Image.h"

namespace tgatool {

// What went wrong, in words; with the filter's status when the filter said it.
struct Problem {
    std::string words;
    bool hasStatus = false;
    int32_t status = 0;

    static Problem Words(std::string text) { return {std::move(text), false, 0}; }
    static Problem FromStatus(int32_t status, std::string text = {});
    // "tgatool: FILE: words (STATUS_NAME value)"
    std::string Line(const std::string& file) const;
};

// The 18 header bytes as stored, read by the host itself: the filter reports neither the
// image type nor descriptor bit 4 (right to left), and the host needs both to convert.
struct StoredHeader {
    uint8_t idLength = 0;
    uint8_t colourMapType = 0;
    uint8_t imageType = 0;
    uint16_t firstEntryIndex = 0;
    uint16_t colourMapLength = 0;
    uint8_t entrySize = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t pixelDepth = 0;
    uint8_t descriptor = 0;

    bool RightToLeft() const { return (descriptor & 0x10) != 0; }
    bool TopToBottom() const { return (descriptor & 0x20) != 0; }
};
bool ReadStoredHeader(const std::string& path, StoredHeader& header);

// fltInfo on a handle the host opened through the kernel.
bool ReadFileInfo(const FilterLibrary& filter, const std::string& path, FileInfo& info, Problem& problem);

// fltLoad into `image`. Rows are placed by the view perspective the filter sets; rows of
// files stored right to left are mirrored as they are placed, since the filter never
// mirrors, so the picture comes out as it is meant to be seen.
bool LoadTga(const FilterLibrary& filter, const std::string& path, Image& image, Problem& problem);

// How a picture will be stored at a depth, or why it cannot be.
bool CanSaveAt(const Image& image, int32_t depth, Problem& problem);

// fltSave of `image` to `path` at 8, 16, 24 or 32 bits, raw or RLE. 8 bits keeps a palette
// (or a grey ramp for grey images, or the colours of an RGB image with at most 256 of
// them); 16 bits keeps the top five bits of each channel and sets the attribute bit for
// alpha of 128 or more.
bool SaveTga(const FilterLibrary& filter, const Image& image, const std::string& path, int32_t depth, bool rle,
             Problem& problem);

// The colour a pixel has after a save at `depth` and a load by this tool.
Colour AfterRoundTrip(Colour colour, int32_t depth);

// Where `loaded` differs from `source` saved at `depth`, in words; empty when it does not.
std::string CompareRoundTrip(const Image& source, const Image& loaded, int32_t depth);

} // namespace tgatool
