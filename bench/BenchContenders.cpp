// BenchContenders.cpp - our filter behind a small host, stb_image and stb_image_write, and the
// read/write floor.
#include "BenchContenders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stb_image.h"
#include "stb_image_write.h"

namespace bench {

// Gives a benchmark comparable ways to load and save images: the filter driven through fltLoad and
// fltSave with host callbacks, stb, and plain read and write calls as a floor. AlignedBytes owns
// page-aligned memory, and HostBitmap points a Bitmap record into such a block with tightly packed
// rows. On a load the filter hands rows to PlaceRow, which copies them into that block; on a save
// BeginSave lends out buffers, FillRow fills them and EndSave has nothing to free. The floor
// routines move the same bytes without decoding, relying on the layout that RawPixelLayout reads
// from the header.
AlignedBytes::AlignedBytes(uint64_t size) : size_(size)
{
    void* block = nullptr;
    // A size of zero still requests one byte, because posix_memalign may return null for an empty
    // request; size_ stays zero.
    if (posix_memalign(&block, 4096, size == 0 ? 1 : size) != 0)
        std::abort();
    data_ = static_cast<uint8_t*>(block);
    // Writing the whole block also makes the system back its pages now, so later use doesn't pay
    // for first-touch page faults.
    std::memset(data_, 0, size);
}

// The block itself doesn't move, so pointers into it stay valid; the emptied source then frees
// only null.
AlignedBytes::AlignedBytes(AlignedBytes&& other) noexcept : data_(other.data_), size_(other.size_)
{
    other.data_ = nullptr;
    other.size_ = 0;
}

AlignedBytes& AlignedBytes::operator=(AlignedBytes&& other) noexcept
{
    // Without this test a self-move would free the block and then lose it.
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

AlignedBytes::~AlignedBytes()
{
    std::free(data_);
}

// The depth must be a whole number of bytes, since the division truncates. Width 5 at 24 bits
// gives rows of 15 bytes with no padding. Widening before multiplying keeps large images from
// overflowing 32 bits.
HostBitmap::HostBitmap(int32_t width, int32_t height, int32_t bitsPerPixel)
    : storage(static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerPixel / 8) *
              static_cast<uint64_t>(height)),
      rowBytes(static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerPixel / 8))
{
    record.recordSize = sizeof(Bitmap);
    record.width = width;
    record.height = height;
    record.bitsPerPixel = bitsPerPixel;
    record.viewPerspective = VIEW_TOP_LEFT;
    record.pixels = storage.data();
    record.stride = static_cast<int64_t>(rowBytes);
}

// ===================================================================== our filter

namespace {

// What the load callback needs besides the bitmap: the bytes of one delivered row.
struct LoadHost {
    uint64_t rowBytes;
};

// Rows arrive in file order; a bottom-up file's first row is the bitmap's last.
int32_t PlaceRow(void* userData, Bitmap* bitmap, uint8_t* row, int32_t /*flags*/, int32_t rowIndex,
                 int32_t /*lineCount*/, void* /*callbackValue*/)
{
    const auto* host = static_cast<const LoadHost*>(userData);
    // With height 4 and a bottom-left view, rowIndex 0 lands on y 3 and rowIndex 3 on y 0. The
    // view is read afresh for each row, so a change made to the record during the load counts.
    const int64_t y = bitmap->viewPerspective == VIEW_BOTTOM_LEFT ? bitmap->height - 1 - rowIndex : rowIndex;
    if (y < 0 || y >= bitmap->height)
        return STATUS_FAILURE;
    std::memcpy(bitmap->pixels + y * bitmap->stride, row, host->rowBytes);
    return STATUS_SUCCESS;
}

// State of one save, living in OursSave's frame and reaching the callbacks as callbackValue1.
struct SaveHost {
    HostBitmap* source;
    AlignedBytes rowBuffer;
    SaveContext context{};
};

int32_t BeginSave(Bitmap* bitmap, Bitmap** prepared, int32_t /*bitsPerPixel*/, int32_t* /*saveFlags*/,
                  uint8_t** rowBuffer, int32_t /*rowsPerCall*/, void* callbackValue1, void* /*callbackValue2*/,
                  SaveContext** context)
{
    auto* host = static_cast<SaveHost*>(callbackValue1);
    // The bitmap is already at the file's depth: it is its own prepared form.
    *prepared = bitmap;
    *rowBuffer = host->rowBuffer.data();
    *context = &host->context;
    return STATUS_SUCCESS;
}

// Copies exactly one row per call, because OursSave sizes the row buffer for one; a row outside
// the bitmap fails before any pointer is formed.
int32_t FillRow(Bitmap* bitmap, Bitmap* /*prepared*/, uint8_t* rowBuffer, int32_t row, int32_t /*rowCount*/,
                int32_t /*saveFlags*/, void* callbackValue1, void* /*callbackValue2*/, SaveContext* /*context*/)
{
    const auto* host = static_cast<const SaveHost*>(callbackValue1);
    if (row < 0 || row >= bitmap->height)
        return STATUS_FAILURE;
    std::memcpy(rowBuffer, bitmap->pixels + row * bitmap->stride, host->source->rowBytes);
    return STATUS_SUCCESS;
}

int32_t EndSave(Bitmap*, Bitmap**, int32_t*, uint8_t**, SaveContext**)
{
    return STATUS_SUCCESS; // everything the save used belongs to the host and outlives it
}

} // namespace

// The target must already have the file's dimensions and delivered depth, as PlaceRow copies
// target.rowBytes from each row and the request asks for target's full height.
int32_t OursLoad(const std::string& path, HostBitmap& target, int32_t readBufferSize)
{
    LoadHost host{target.rowBytes};
    FilterLoadRequest request{};
    request.recordSize = sizeof request;
    request.fileName = path.c_str();
    request.bitmap = &target.record;
    request.rowCallback = PlaceRow;
    request.readBufferSize = readBufferSize;
    request.firstRow = 0;
    request.rowCount = target.record.height;
    request.userData = &host;
    return fltLoad(&request);
}

int32_t OursSave(const std::string& path, HostBitmap& source, const PaletteEntry* palette, bool rle)
{
    SaveHost host{&source, AlignedBytes(source.rowBytes), {}};
    // Copies the full colour table, so a non-null palette must hold that many entries, however few
    // the image uses.
    if (palette != nullptr)
        std::memcpy(host.context.colourTable, palette, sizeof host.context.colourTable);
    // FillRow reads row y at y * stride without flipping, so the record must say top-left whatever
    // it held before.
    source.record.viewPerspective = VIEW_TOP_LEFT;
    FilterSaveRequest request{};
    request.recordSize = sizeof request;
    request.fileName = path.c_str();
    request.bitmap = &source.record;
    request.bitsPerPixel = source.record.bitsPerPixel;
    request.formatId = rle ? FORMAT_TGA_RLE : FORMAT_TGA;
    request.callbackValue1 = &host;
    request.beginCallback = BeginSave;
    request.endCallback = EndSave;
    request.rowCallback = FillRow;
    return fltSave(&request);
}

// ===================================================================== stb

uint8_t* StbLoad(const std::string& path, int32_t& width, int32_t& height, int32_t& components)
{
    int w = 0, h = 0, c = 0;
    // The final 0 keeps the file's own component count; a null result means failure, and other
    // results are released with StbFree.
    uint8_t* pixels = stbi_load(path.c_str(), &w, &h, &c, 0);
    width = w, height = h, components = c;
    return pixels;
}

void StbFree(uint8_t* pixels)
{
    stbi_image_free(pixels);
}

bool StbSave(const std::string& path, int32_t width, int32_t height, int32_t components, const uint8_t* pixels,
             bool rle)
{
    // This is a global of stb_image_write, so it is set on every call; otherwise the previous
    // save's choice would carry over.
    stbi_write_tga_with_rle = rle ? 1 : 0;
    return stbi_write_tga(path.c_str(), width, height, components, pixels) != 0;
}

// ===================================================================== the floor

namespace {

bool ReadAll(int fd, uint8_t* bytes, uint64_t count)
{
    uint64_t done = 0;
    while (done < count) {
        // A read may return less than asked: if 4096 of 10000 bytes arrive, the next pass asks for
        // 5904 at offset 4096.
        const ssize_t got = ::read(fd, bytes + done, count - done);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before count bytes, which is a failure here.
        if (got <= 0)
            return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* bytes, uint64_t count)
{
    uint64_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(fd, bytes + done, count - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<uint64_t>(put);
    }
    return true;
}

} // namespace

bool FloorLoad(const std::string& path, AlignedBytes& file, uint64_t fileBytes, uint64_t pixelOffset, bool bottomUp,
               HostBitmap& target)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The size test comes first, so a file larger than the caller's buffer is never read into it.
    const bool read = fileBytes <= file.size() && ReadAll(fd, file.data(), fileBytes);
    ::close(fd);
    const int64_t height = target.record.height;
    // The last row must end within the bytes read: offset 18 with 4 rows of 15 bytes needs 78.
    if (!read || pixelOffset + target.rowBytes * static_cast<uint64_t>(height) > fileBytes)
        return false;
    const uint8_t* row = file.data() + pixelOffset;
    for (int64_t r = 0; r < height; ++r, row += target.rowBytes)
        std::memcpy(target.Row(bottomUp ? height - 1 - r : r), row, target.rowBytes);
    return true;
}

bool RawPixelLayout(const std::string& file, uint64_t& pixelOffset, bool& bottomUp)
{
    // Demands a byte beyond the 18-byte header, which also keeps the fixed header indexes below in
    // range.
    if (file.size() <= 18)
        return false;
    const auto byte = [&](size_t at) { return static_cast<uint64_t>(static_cast<uint8_t>(file[at])); };
    // Entry bits round up to whole bytes. A map of 256 entries (byte 5 is 0, byte 6 is 1) at 24
    // bits takes 768 bytes, so with no ID field the pixels start at 786.
    const uint64_t mapBytes = byte(1) == 1 ? (byte(5) | byte(6) << 8) * ((byte(7) + 7) / 8) : 0;
    pixelOffset = 18 + byte(0) + mapBytes;
    bottomUp = (byte(17) & 0x30) != 0x20;
    return true;
}

bool FloorSave(const std::string& path, const uint8_t* bytes, uint64_t count)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, bytes, count);
    // close comes first in the condition so that it runs even after a failed write, and its own
    // error fails the save too.
    return ::close(fd) == 0 && written;
}

bool RowWritesSave(const std::string& path, const std::string& header, const HostBitmap& source)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = WriteAll(fd, reinterpret_cast<const uint8_t*>(header.data()), header.size());
    // Issues separate writes for each row, last row first, so the header passed in must describe a
    // bottom-up image.
    for (int64_t y = source.record.height - 1; written && y >= 0; --y)
        written = WriteAll(fd, source.Row(y), source.rowBytes);
    return ::close(fd) == 0 && written;
}

// A failed stat gives 0, the same as an empty file.
uint64_t FileSize(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The string is sized first and then filled in place; an empty file succeeds with an empty
    // string, and one that shrinks meanwhile fails.
    bytes.assign(FileSize(path), '\0');
    const bool read = ReadAll(fd, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    ::close(fd);
    return read;
}

Contender StbLoadContender(const std::string& path)
{
    // The lambdas capture by value, so the shared pointer gives them one common slot: the first
    // stores the pixels there and the second frees them. Each load needs its release before the
    // next, or the earlier pixels leak.
    auto pixels = std::make_shared<uint8_t*>(nullptr);
    return {"stb",
            [=] {
                int32_t w, h, c;
                *pixels = StbLoad(path, w, h, c);
                return *pixels != nullptr;
            },
            [=] {
                StbFree(*pixels);
                *pixels = nullptr;
            },
            {}};
}

} // namespace bench
