// ReaderSupport.h - what the readers share: the picture's storage within the limits, failures
// in one shape, header judgements, and the error plumbing of libpng and libnetpbm, which the
// writers of PictureFiles.cpp use as well.
#pragma once

#include <png.h>
#include <pam.h>

#include <csetjmp>
#include <cstddef>
#include <mutex>
#include <cstdint>
#include <string>

#include "Readers.h"
#include "TgaFormat.h"

namespace tgatool {

// Room for what a file holds besides its pixels (colour profiles, EXIF, comments, palettes):
// a file is never taken to hold more of it than this.
constexpr uint64_t kMetadataRoom = uint64_t{16} << 20;

inline uint8_t* RowOf(const TgaPicture& picture, int64_t y)
{
    return picture.pixels + y * picture.stride;
}

// Whether width x height pixels of `form` are within the limits, before anything is reserved
// for them.
bool CheckWithin(uint64_t width, uint64_t height, int32_t form, const ReadLimits& limits, ReadFailure& failure);
// Whether a decoder's working memory beside the picture, `working` bytes for a picture of
// `pictureBytes`, stays within the storage limit; `what` names the decoder's need for the message.
bool CheckWorkingMemory(uint64_t pictureBytes, uint64_t working, const ReadLimits& limits, const std::string& what,
                        ReadFailure& failure);
// The storage a reader reserves for width x height pixels of `form`, within the limits.
bool AllocateWithin(Picture& result, uint64_t width, uint64_t height, int32_t form, const ReadLimits& limits,
                    ReadFailure& failure);

// "broken NAME: words"; false, for a reader to return.
bool Broken(ReadFailure& failure, const char* name, const std::string& words);
// "broken NAME: the file ends too early".
bool EndsEarly(ReadFailure& failure, const char* name);
inline constexpr const char* kEndsTooEarly = "the file ends too early";
// "--frame N: the file holds COUNT UNITs"; false.
bool NoSuchFrame(ReadFailure& failure, uint32_t frame, uint32_t count, const char* unit);

// Judgements: a header of width x height pixels, whose file takes at most `bound` bytes (the
// pixel limit decides whether it is refused), or one that needs `need` bytes to be judged.
HeaderJudgement BoundedHeader(uint64_t width, uint64_t height, uint64_t bound, const ReadLimits& limits);
HeaderJudgement NeedMore(uint64_t need);
HeaderJudgement BrokenHeader();
// A header the reader refuses by its own bytes, whatever follows it: `words` are the reader's.
HeaderJudgement RefusedHeader(std::string words);
// Twice `encoded` (the most a sane encoder spends on the pixels) and the room for metadata.
uint64_t TwiceWithRoom(uint64_t encoded);
// a x b, or UINT64_MAX where that does not fit: sizes from headers multiplied without a care.
inline uint64_t SaturatingProduct(uint64_t a, uint64_t b)
{
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

inline uint32_t BigEndian32(const uint8_t* b)
{
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline uint16_t BigEndian16(const uint8_t* b)
{
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// The numbers of a TIFF structure (a TIFF file, EXIF data) in the byte order its first two bytes
// give: "MM" big-endian, "II" little-endian.
struct TiffOrder {
    bool big;
    uint16_t U16(const uint8_t* b) const { return big ? BigEndian16(b) : TgaReadU16(b); }
    uint32_t U32(const uint8_t* b) const { return big ? BigEndian32(b) : TgaReadU32(b); }
    uint64_t U64(const uint8_t* b) const
    {
        return big ? (uint64_t{U32(b)} << 32) | U32(b + 4) : (uint64_t{U32(b + 4)} << 32) | U32(b);
    }
};

// ---- libpng: errors kept for the message, by longjmp to the caller's setjmp
struct PngErrorState {
    char message[200];
};
[[noreturn]] void OnPngError(png_structp png, png_const_charp message);
void OnPngWarning(png_structp png, png_const_charp message);

// ---- libnetpbm: its error handler, message hooks and jump buffer are globals, so one thread
// at a time uses it, under this lock.
std::mutex& NetpbmLock();
// With the lock held: the library set up once, errors kept for the message and not printed.
void PrepareNetpbm();
std::string NetpbmMessage();

// Runs one libnetpbm step with its error jump caught: false when libnetpbm gave up. The jump
// lands in this frame, registered before setjmp; `step` holds nothing a jump would leak.
template <typename Step>
bool UnderNetpbmGuard(Step step)
{
    jmp_buf jump;
    jmp_buf* previous = nullptr;
    pm_setjmpbufsave(&jump, &previous);
    if (setjmp(jump) != 0) {
        pm_setjmpbuf(previous);
        return false;
    }
    step();
    pm_setjmpbuf(previous);
    return true;
}

tuple* AllocateNetpbmRow(const struct pam& header);

// The length of a struct pam up to its tuple type, which libnetpbm reads and writes; its own
// PAM_STRUCT_SIZE reaches through a null pointer.
constexpr unsigned kPamLengthToTupleType = offsetof(struct pam, tuple_type) + sizeof(pam::tuple_type);

} // namespace tgatool
