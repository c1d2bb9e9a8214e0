// HostInternal.h - what the host library's parts share: the filter's entry points, errors as
// values, memory files held for one call, and the layouts stored pixels come in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImgKernel.h"
#include "ImgKernelFiles.h"
#include "TgaFilter.h"
#include "TgaFormat.h"
#include "TgaHost.h"

struct TgaHost {
    void* library = nullptr;
    std::string path;
    int32_t (*info)(FilterInfoRequest*) = nullptr;
    int32_t (*load)(FilterLoadRequest*) = nullptr;
    int32_t (*save)(FilterSaveRequest*) = nullptr;
};

namespace tgahost {

// A failure on its way to the caller's TgaHostError.
struct Failure {
    int32_t code = TGA_HOST_OK;
    std::string words;
    bool hasStatus = false;
    int32_t status = 0;
    int systemError = 0;

    static Failure Because(int32_t code, std::string words, int systemError = 0)
    {
        return {code, std::move(words), false, 0, systemError};
    }
    // The filter's status, in the given words or the status's own phrase.
    static Failure FromStatus(int32_t status, std::string words = {});
    bool Failed() const { return code != TGA_HOST_OK; }
};

// Fills `error` (which may be null) and gives back the code.
int32_t Report(const Failure& failure, TgaHostError* error);

// ---- streams and memory files

// A path as the kernel must see it to open that file: a relative path that looks like a
// memory file's name is made explicit.
std::string DiskName(const char* path);
bool IsFolder(const std::string& path);
// Something that is not a regular file (a pipe, a terminal, a device): it cannot be read twice,
// as information and then the load would.
bool IsStream(const std::string& path);

// The reason the system gives for not opening `path` to read, for messages.
Failure WhyCannotOpen(const std::string& path, const char* purpose);

// A memory file over the caller's bytes (or an empty sink), removed when it goes.
class MemoryFile {
public:
    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { Remove(); }

    bool Over(const void* bytes, uint64_t size) { return KernelCreateMemoryFile(bytes, size, name_) == 1; }
    bool Sink(uint64_t limit) { return KernelCreateMemorySink(limit, name_) == 1; }
    const char* Name() const { return name_; }
    // Hands the file to the caller, who removes it.
    void Release() { name_[0] = 0; }
    void Remove()
    {
        if (name_[0] != 0)
            KernelRemoveMemoryFile(name_);
        name_[0] = 0;
    }

private:
    char name_[KERNEL_MEMORY_NAME_CAPACITY] = {};
};

// ---- pixel storage

// A caller's limit, or the default when the caller gave 0.
uint64_t EffectiveLimit(uint64_t limit, uint64_t fallback);
// A size for messages: "40 bytes" below a mebibyte, "12 MiB" (rounded up) from there on.
std::string MiB(uint64_t bytes);
// "need 12 MiB, more than the limit of 10 MiB", in exact bytes where the mebibytes read the same.
std::string NeedAndLimit(uint64_t need, uint64_t limit);
// The bytes of width x rows pixels of `channels` bytes, refused above the storage limit.
Failure CheckStorage(int32_t width, int32_t rows, int32_t channels, uint64_t maxBytes, uint64_t& bytes);
// What new storage holds: zeros, or anything, for a caller that writes every byte before the
// picture is seen (a load that succeeds writes each row whole, one that fails frees it).
enum class Contents { Zeroed, Overwritten };
// Storage owned by the picture, which it describes afterwards.
Failure AllocateStorage(TgaPicture& picture, int32_t width, int32_t rows, int32_t form, uint64_t maxBytes,
                        Contents contents = Contents::Zeroed);
void FreeStorage(TgaPicture& picture);

// How a file stores one pixel; decides the conversion of every delivered row.
enum class StoredLayout {
    Index8,      // one index into the colour map
    Grey8,       // grey, and true colour of 8 bits, which the filter treats as grey
    GreyAlpha16, // grey byte, alpha byte
    Rgb555,      // little-endian: 5 bits each of red, green, blue from bit 10 down; bit 15 alpha
    Bgr24,
    Bgra32,      // the fourth byte is alpha
};

// One stored row converted into a picture row of `width` pixels; `table` holds the colour of
// each index (red, green, blue, alpha). Reads only the row's stored bytes, writes only the
// picture row's.
using ConvertRow = void (*)(const uint8_t* in, uint8_t* out, int32_t width, const uint8_t (*table)[4]);
// `alpha`: the layout's attribute data is alpha (else every pixel is opaque); an indexed
// layout takes its alpha from the table.
ConvertRow ConverterFor(StoredLayout layout, int32_t form, bool alpha);
// A 32-bit row as RGBA with every alpha 255, giving back the OR of the row's alpha bytes: a
// load that makes all-zero alpha opaque converts this way until it meets alpha that is not.
uint32_t BgraToOpaqueRgba(const uint8_t* in, uint8_t* out, int32_t width);
// The OR of the alpha bytes of a stored 32-bit row.
uint32_t AlphaOfBgra(const uint8_t* in, int32_t width);
// Premultiplied colours of a picture row of `channels` (2: grey, alpha; 4: RGBA) made straight.
void UnpremultiplyRow(uint8_t* row, int32_t width, int32_t channels);
// One pixel's colour channels divided by its alpha: `colours` samples before `alpha`.
void UnpremultiplyPixel(uint8_t* pixel, int32_t colours);
// One picture row of an RGB or RGBA picture in a file's layout at 16, 24 or 32 bits, as a
// save writes it; null for other forms and depths, which go pixel by pixel.
using StoreRow = void (*)(const uint8_t* in, uint8_t* out, int32_t width);
StoreRow StorerFor(int32_t form, int32_t depth);
// 5 bits widened by bit replication (31 gives 255).
uint8_t WidenFiveBits(unsigned v);

// The header, as the filter reported it and as the host read it on the same handle.
struct Facts {
    TgaFileFacts facts{};
    StoredLayout layout = StoredLayout::Bgr24;
};

// fltInfo on `name` (a disk path or a memory file's name), with the header bytes read on
// the same handle; fails when the filter refuses the file or the host cannot convert it.
// For a load, 15-bit colour passes too: file information does not cover it, the load does.
// Both read the footer and extension area (a load for what it says of alpha); information
// reads the image ID too.
enum class FactsFor { Information, Load };
// What a stream read for its facts kept of itself: every byte but `size` from `at`, which were
// read and passed over (the memory file holds what lies before and after them); `runsOn` when
// it went on past the most a file of its header takes.
struct StreamGap {
    int64_t at = 0;
    int64_t size = 0;
    bool runsOn = false;
};
Failure ReadFacts(const TgaHost& host, const std::string& name, FactsFor purpose, Facts& facts,
                  const StreamGap& gap = {});

// Whether the layout holds attribute data that can be alpha (16-bit colour, not 15-bit;
// colour maps of 32-bit entries).
bool LayoutCarriesAlpha(const TgaFileFacts& facts, StoredLayout layout);
// The fourth byte of colour-map entries of 25 to 32 bits is alpha, as it is for 32-bit pixels.
bool MapCarriesAlpha(const TgaFileFacts& facts);
// The form a native load gives a layout, with alpha or without.
int32_t NativeForm(StoredLayout layout, bool alpha);

// A file of its own that holds the postage stamp of the file `name`: the header made the
// stamp's (uncompressed, no image ID), the colour map, the stamp's pixels. Fails, saying why,
// when the file has no stamp that lies whole in it.
Failure PostageStampFile(const TgaHost& host, const std::string& name, Facts& facts, std::vector<uint8_t>& file);
// The caller's load options, or the defaults when it gave none.
TgaLoadOptions LoadOptionsOrDefaults(const TgaLoadOptions* options);
// The limits of a load (pixels decoded, bytes of storage) applied to a file's facts.
Failure CheckLoadLimits(const Facts& facts, const TgaLoadOptions& options);
// A picture of no pixels (a side of 0) is neither loaded nor saved: no host can show one.
Failure CheckHasPixels(int64_t width, int64_t height);

// ---- streams judged by their first bytes

// A descriptor opened to read, closed however the call ends; negative when the open failed.
struct ReadDescriptor {
    int descriptor;
    explicit ReadDescriptor(const std::string& path);
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;
    ~ReadDescriptor();
};

// Bytes a stream was read into, released however the call ends.
struct HeldBytes {
    TgaBytes bytes{};
    HeldBytes() = default;
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes() { TgaBytesFree(&bytes); }
};

// Reads on from `descriptor` until `file` (empty, or a heap block an earlier call read) holds
// `size` bytes or the stream ends (`ended`).
Failure ReadUpTo(int descriptor, uint64_t size, TgaBytes& file, bool& ended);
// The first bytes of a TGA stream: a header the filter reads for `purpose`, of a picture within
// the limits of `options`; `bound` is the most bytes the file can take.
Failure JudgeStream(const TgaHost& host, const uint8_t* bytes, uint64_t size, FactsFor purpose,
                    const TgaLoadOptions& options, uint64_t& bound);
// A TGA file from a stream: the header judged, then at most what it implies read.
Failure ReadTgaFile(const TgaHost& host, int descriptor, FactsFor purpose, const TgaLoadOptions& options,
                    TgaBytes& file);
// A TGA stream read for its facts, its header judged with the default limits, then read as far
// as it implies: `file` keeps the header, image ID and colour map, and the last bytes of the
// stream where what TGA 2.0 files end with can lie; `gap` says what was passed over.
Failure ReadTgaStreamEnds(const TgaHost& host, int descriptor, TgaBytes& file, StreamGap& gap);

} // namespace tgahost
