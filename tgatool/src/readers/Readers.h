// Readers.h - the pictures tgatool reads besides TGA, each through a library that knows its
// form or a reader of our own: PNG (libpng), JPEG (libjpeg-turbo), GIF (giflib), BMP (ours),
// PNM and PAM (libnetpbm), WebP (libwebp) and TIFF (libtiff).
//
// Every reader is bounded before it allocates: the header is checked against the limits, and
// each library's own memory is capped. A file that ends before its picture does is refused with
// "the file ends too early". An input is judged by its first bytes before the rest is read:
// JudgeHeader says how much of it can belong to the picture.
#pragma once

#include <cstdint>
#include <string>

#include "TgaHost.h"

namespace tgatool {

// A TgaPicture whose storage goes with it.
struct Picture {
    TgaPicture picture{};

    Picture() = default;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() { TgaPictureFree(&picture); }
    TgaPicture* operator->() { return &picture; }
    const TgaPicture* operator->() const { return &picture; }
};

// What a reader may allocate: pixels, and bytes of pixel storage. A decoder's working memory
// beside the picture is held to the storage limit too.
struct ReadLimits {
    uint64_t maxPixels = TGA_HOST_DEFAULT_MAX_PIXELS;
    uint64_t maxBytes = TGA_HOST_DEFAULT_MAX_BYTES;
};

// The words of a refusal by the pixel limit, naming the option that raises it.
std::string PixelLimitWords(uint64_t width, uint64_t height, uint64_t maxPixels);

// The forms `encode` reads, told apart by their first bytes. TGA has no signature: it is what
// is left, and no TGA file the filter reads starts like another form (its second byte, the
// colour-map type, is 0 or 1).
enum class InputForm { Png, Jpeg, Gif, Bmp, Netpbm, WebP, Tiff, Tga };
InputForm SniffInputForm(const uint8_t* bytes, uint64_t size);
const char* InputFormName(InputForm form);

// Why a reader gave up.
struct ReadFailure {
    std::string words;
    bool endsEarly = false; // the bytes ran out before the picture did
};

// What the first bytes of an input say about the whole of it.
struct HeaderJudgement {
    enum class Verdict {
        NeedMore, // the header is not complete in `size` bytes: read up to `need` and judge again
        Bounded,  // the picture is within the limits, and the file takes at most `bound` bytes
        Broken,   // no header of the form: the reader says why from the bytes there are
        Refused,  // the picture passes a limit, or its reader refuses the header: `words`
    };
    Verdict verdict = Verdict::Broken;
    uint64_t need = 0;
    uint64_t bound = 0; // UINT64_MAX when the header does not tell (TIFF keeps its directory anywhere)
    uint64_t width = 0;
    uint64_t height = 0;
    std::string words;
};

// What a caller asks of a reader beside the limits.
struct ReadRequest {
    // Turn the picture as its EXIF orientation (a TIFF's Orientation tag) says, as viewers show
    // it; false keeps the rows as stored.
    bool autoOrient = true;
    // The frame of an animation (GIF, WebP) or page (TIFF) to read, from 0; a form of one
    // picture has only 0.
    uint32_t frame = 0;
};

// What a reader found in the file beside the picture.
struct ReadNotes {
    int orientation = 0; // the EXIF orientation stored, 1 to 8; 0 when none is
    uint32_t frames = 1; // the frames (or pages) the file holds, as far as they can be told
    bool pages = false;  // a TIFF's pictures are pages, not frames of an animation
};

// Judges the first `size` bytes of an input of `form` (any but Tga, which the host library judges).
HeaderJudgement JudgeHeader(InputForm form, const uint8_t* bytes, uint64_t size, const ReadLimits& limits);

// Reads a whole input of `form` (any but Tga) into `picture`: 8-bit samples, grey, grey + alpha,
// palette, RGB or RGBA as the file holds them, turned as `request` asks. On failure the picture
// is left empty.
bool ReadPicture(InputForm form, const uint8_t* bytes, uint64_t size, const ReadLimits& limits, Picture& picture,
                 ReadFailure& failure, const ReadRequest& request = {}, ReadNotes* notes = nullptr);

// The orientation (1 to 8) EXIF data gives, with or without the "Exif\0\0" that JPEG's APP1
// puts before it; 0 when it gives none, or the data is broken.
int ExifOrientation(const uint8_t* bytes, uint64_t size);

// Turns a picture stored in EXIF orientation `orientation` into the one viewers show (1, or
// anything but 2 to 8: as it is). The turned picture's storage is held to the limits; on
// failure the picture is left as it was.
bool Orient(Picture& picture, int orientation, const ReadLimits& limits, ReadFailure& failure);

} // namespace tgatool
