/*
 * Makes TGA files in memory, plays the host's side of loads and saves, and reports leaked blocks
 * and handles. The builders fill in a header and its parts, Build joins them, and Tga2Ending adds
 * the optional parts after the pixels. Load and Info fill a request and call the filter directly;
 * KeepRow collects the rows a load delivers. For a save, SaveHost::Request supplies callbacks that
 * feed the filter rows and log their order in the host. The pixel generators are seeded, so a
 * failing test fails the same way again.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace tga_test {

// Lays out the 18-byte header with 16-bit fields low byte first: a width of 300 gives 0x2C at 12
// and 0x01 at 13. The fields are written as they stand, without a check against the id, colour map
// or pixels, so a test can also describe a file whose header and contents disagree.
Bytes TgaBuilder::Header() const
{
    Bytes h(18, 0);
    h[0] = idLength;
    h[1] = colourMapType;
    h[2] = imageType;
    h[3] = static_cast<uint8_t>(firstEntryIndex & 0xFF);
    h[4] = static_cast<uint8_t>(firstEntryIndex >> 8);
    h[5] = static_cast<uint8_t>(colourMapLength & 0xFF);
    h[6] = static_cast<uint8_t>(colourMapLength >> 8);
    h[7] = entrySize;
    h[8] = static_cast<uint8_t>(xOrigin & 0xFF);
    h[9] = static_cast<uint8_t>(xOrigin >> 8);
    h[10] = static_cast<uint8_t>(yOrigin & 0xFF);
    h[11] = static_cast<uint8_t>(yOrigin >> 8);
    h[12] = static_cast<uint8_t>(width & 0xFF);
    h[13] = static_cast<uint8_t>(width >> 8);
    h[14] = static_cast<uint8_t>(height & 0xFF);
    h[15] = static_cast<uint8_t>(height >> 8);
    h[16] = pixelDepth;
    h[17] = descriptor;
    return h;
}

Bytes TgaBuilder::Build() const
{
    Bytes file = Header();
    // The format gives no offsets for these parts; a reader finds each by the sizes of those
    // before it, so the order is fixed.
    file.insert(file.end(), id.begin(), id.end());
    file.insert(file.end(), colourMap.begin(), colourMap.end());
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

namespace {

void PutText(Bytes& area, size_t at, size_t field, const std::string& text)
{
    // Text longer than the field is cut and then has no terminating zero; shorter text leaves the
    // rest of the field as it was.
    std::memcpy(area.data() + at, text.data(), std::min(text.size(), field));
}

} // namespace

// Writes each field at its fixed offset into an area that starts as zeros. The `size` field is
// stored as the test set it and has no effect on the number of bytes built.
Bytes ExtensionArea::Build() const
{
    Bytes area(TGA_EXTENSION_SIZE, 0);
    TgaWriteU16(area.data() + TGA_EXTENSION_SIZE_AT, size);
    PutText(area, TGA_EXTENSION_AUTHOR_AT, TGA_EXTENSION_TEXT_SIZE, author);
    for (size_t line = 0; line < comments.size(); ++line)
        PutText(area, TGA_EXTENSION_COMMENTS_AT + line * TGA_EXTENSION_COMMENT_SIZE, TGA_EXTENSION_COMMENT_SIZE,
                comments[line]);
    for (size_t i = 0; i < date.size(); ++i)
        TgaWriteU16(area.data() + TGA_EXTENSION_DATE_AT + 2 * i, date[i]);
    PutText(area, TGA_EXTENSION_JOB_AT, TGA_EXTENSION_TEXT_SIZE, job);
    for (size_t i = 0; i < jobTime.size(); ++i)
        TgaWriteU16(area.data() + TGA_EXTENSION_JOB_TIME_AT + 2 * i, jobTime[i]);
    PutText(area, TGA_EXTENSION_SOFTWARE_AT, TGA_EXTENSION_TEXT_SIZE, software);
    TgaWriteU16(area.data() + TGA_EXTENSION_VERSION_AT, version);
    area[TGA_EXTENSION_VERSION_LETTER_AT] = static_cast<uint8_t>(letter);
    TgaWriteU32(area.data() + TGA_EXTENSION_KEY_COLOUR_AT, keyColour);
    TgaWriteU16(area.data() + TGA_EXTENSION_PIXEL_ASPECT_AT, pixelAspect[0]);
    TgaWriteU16(area.data() + TGA_EXTENSION_PIXEL_ASPECT_AT + 2, pixelAspect[1]);
    TgaWriteU16(area.data() + TGA_EXTENSION_GAMMA_AT, gamma[0]);
    TgaWriteU16(area.data() + TGA_EXTENSION_GAMMA_AT + 2, gamma[1]);
    TgaWriteU32(area.data() + TGA_EXTENSION_COLOUR_CORRECTION_AT, colourCorrectionOffset);
    TgaWriteU32(area.data() + TGA_EXTENSION_POSTAGE_STAMP_AT, postageStampOffset);
    TgaWriteU32(area.data() + TGA_EXTENSION_SCAN_LINE_AT, scanLineOffset);
    area[TGA_EXTENSION_ATTRIBUTE_TYPE_AT] = attributeType;
    return area;
}

// The sides come first, one byte each, and are not compared with the number of pixel bytes.
Bytes PostageStamp(uint8_t width, uint8_t height, const Bytes& pixels)
{
    // Sized once: GCC 12 at -O3 takes an insert after the two bytes for a write past them.
    Bytes stamp(TGA_POSTAGE_STAMP_SIDES_SIZE + pixels.size());
    stamp[0] = width;
    stamp[1] = height;
    std::copy(pixels.begin(), pixels.end(), stamp.begin() + TGA_POSTAGE_STAMP_SIDES_SIZE);
    return stamp;
}

// Appends the stamp, the extension area and the footer in that order, because each later part
// records where an earlier one began. With a 100-byte file and an 18-byte stamp, the stamp is at
// 100 and the area at 118, and the footer points to 118.
Bytes Tga2Ending::AppendTo(Bytes file) const
{
    const auto stampAt = static_cast<uint32_t>(file.size());
    file.insert(file.end(), stamp.begin(), stamp.end());
    // Zero in the footer means that there is no extension area, so it stays when none is written.
    uint32_t areaAt = 0;
    if (extension) {
        // Changed in a copy, since the ending itself is const. An offset the test chose is kept;
        // just a zero is replaced by the stamp's real place.
        ExtensionArea area = *extension;
        if (area.postageStampOffset == 0 && !stamp.empty())
            area.postageStampOffset = stampAt;
        areaAt = static_cast<uint32_t>(file.size());
        const Bytes bytes = area.Build();
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    if (!footer)
        return file;
    Bytes tail(TGA_FOOTER_SIZE, 0);
    // An extensionOffset that is set wins over the real place, even when it is zero, so a test can
    // make the footer point anywhere.
    TgaWriteU32(tail.data() + TGA_FOOTER_EXTENSION_OFFSET_AT, extensionOffset.value_or(areaAt));
    TgaWriteU32(tail.data() + TGA_FOOTER_DEVELOPER_OFFSET_AT, developerOffset);
    std::memcpy(tail.data() + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE, TGA_FOOTER_SIGNATURE_SIZE);
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

// Describes the header without adding pixels. In the format, each run-length type is the plain one
// plus 8: 2 and 10 here, 3 and 11 for greyscale, 1 and 9 for colour-mapped.
TgaBuilder TrueColour(uint16_t width, uint16_t height, uint8_t depth, bool rle)
{
    TgaBuilder b;
    b.imageType = rle ? 10 : 2;
    b.width = width;
    b.height = height;
    b.pixelDepth = depth;
    return b;
}

TgaBuilder Greyscale(uint16_t width, uint16_t height, uint8_t depth, bool rle)
{
    TgaBuilder b = TrueColour(width, height, depth, rle);
    b.imageType = rle ? 11 : 3;
    return b;
}

TgaBuilder ColourMapped(uint16_t width, uint16_t height, uint16_t colours, uint8_t entrySize, bool rle)
{
    TgaBuilder b = TrueColour(width, height, 8, rle);
    b.imageType = rle ? 9 : 1;
    b.colourMapType = 1;
    b.colourMapLength = colours;
    b.entrySize = entrySize;
    // An entry takes whole bytes: 15 bits give (15 + 7) / 8 = 2, so 256 entries make 512 bytes.
    // The count is part of the seed, so maps of different lengths are seeded differently.
    b.colourMap = PatternBytes(static_cast<size_t>(colours) * ((entrySize + 7u) / 8u), 0xC0102u + colours);
    return b;
}

TgaBuilder WithPixels(TgaBuilder b, uint32_t seed)
{
    // The count is that of unpacked pixels, whatever the image type says. The product starts as
    // size_t because 65535 * 65535 does not fit an int.
    b.pixels = PatternBytes(size_t{b.width} * b.height * TgaWholeBytes(b.pixelDepth), seed);
    return b;
}

// Sets the length and the bytes together so that they agree; a length of 0 gives an empty id.
TgaBuilder WithId(TgaBuilder b, uint8_t length)
{
    b.idLength = length;
    b.id = PatternBytes(length, 5u + length);
    return b;
}

Bytes Concatenate(const std::vector<Bytes>& rows)
{
    Bytes all;
    for (const Bytes& row : rows)
        all.insert(all.end(), row.begin(), row.end());
    return all;
}

// Draws one xorshift step per byte, so the same seed gives the same bytes, and a longer count
// continues a shorter one.
Bytes PatternBytes(size_t count, uint32_t seed)
{
    Bytes bytes(count);
    // The added 1 keeps seed 0 from starting at state 0, from which the shifts and xors would
    // yield nothing but zeros.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

namespace {

// A small reproducible generator.
struct Random {
    // Must not start at 0, since Next() would then stay there.
    uint32_t state;
    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Gives 0 to n - 1; n must not be 0.
    uint32_t Below(uint32_t n) { return Next() % n; }
};

} // namespace

// Strings together runs, near-repeats and noise so that a run-length coder meets both long packets
// and short breaks. Of the four equally likely kinds, one is a run, one alters a byte of the last
// pixel, and two are noise, of up to 10 or up to 200 pixels. The result has exactly pixelCount
// pixels.
Bytes MixedPixels(size_t pixelCount, size_t pixelSize, uint32_t seed)
{
    Bytes pixels;
    if (pixelSize == 0)
        return pixels;
    Random random{seed * 2246822519u + 7u};
    pixels.reserve(pixelCount * pixelSize);
    Bytes pixel(pixelSize);
    for (auto& b : pixel)
        b = static_cast<uint8_t>(random.Next());
    while (pixels.size() < pixelCount * pixelSize) {
        const uint32_t kind = random.Below(4);
        // At least 1 inside the loop, because whole pixels are added each time. Runs and noise are
        // cut to it so that the result never overshoots.
        const size_t left = pixelCount - pixels.size() / pixelSize;
        if (kind == 0) { // a run
            // These lengths lie around the 128 pixels that one packet can hold: 129 needs two
            // packets and 257 needs three. A third of the runs take one of them, the others 2 to
            // 21 pixels.
            const size_t lengths[] = {2, 3, 127, 128, 129, 256, 257, 300};
            size_t length = random.Below(3) == 0 ? lengths[random.Below(8)] : 2 + random.Below(20);
            length = length < left ? length : left;
            for (auto& b : pixel)
                b = static_cast<uint8_t>(random.Next());
            for (size_t i = 0; i < length; ++i)
                pixels.insert(pixels.end(), pixel.begin(), pixel.end());
        } else if (kind == 1) { // the same pixel with one byte changed
            // The xor value is 1 to 255, never 0, so the byte is sure to change and the pixel
            // cannot extend a run by accident.
            pixel[random.Below(static_cast<uint32_t>(pixelSize))] ^= static_cast<uint8_t>(1 + random.Below(255));
            pixels.insert(pixels.end(), pixel.begin(), pixel.end());
        } else { // noise
            size_t length = 1 + random.Below(kind == 2 ? 10 : 200);
            length = length < left ? length : left;
            for (size_t i = 0; i < length; ++i) {
                for (auto& b : pixel)
                    b = static_cast<uint8_t>(random.Next());
                pixels.insert(pixels.end(), pixel.begin(), pixel.end());
            }
        }
    }
    return pixels;
}

// Packs pixels into TGA packets. A run is a byte of 0x80 plus the count less one, then the pixel
// once; a raw packet is the count less one, then all its pixels. With one-byte pixels, A A A B C
// becomes 0x82 A 0x01 B C. No packet crosses the end of a row of rowPixels, and 0 treats
// everything as a single row.
Bytes PackRle(const Bytes& pixels, size_t pixelSize, size_t rowPixels)
{
    Bytes out;
    // Without this the division below would be by zero.
    if (pixelSize == 0)
        return out;
    const size_t count = pixels.size() / pixelSize;
    // The span is 0 just when there are no pixels, and then the loop is not entered, so rowStart
    // does advance on each pass.
    const size_t span = rowPixels == 0 ? count : rowPixels;
    auto at = [&](size_t i) { return pixels.begin() + static_cast<std::ptrdiff_t>(i * pixelSize); };
    auto same = [&](size_t a, size_t b) {
        return std::equal(at(a), at(a) + static_cast<std::ptrdiff_t>(pixelSize), at(b));
    };
    for (size_t rowStart = 0; rowStart < count; rowStart += span) {
        const size_t rowEnd = std::min(count, rowStart + span);
        for (size_t i = rowStart; i < rowEnd;) {
            size_t length = 1;
            while (i + length < rowEnd && same(i, i + length))
                ++length;
            if (length > 1) {
                // A run of 300 is split into 128, 128 and 44, with the packet bytes 0xFF, 0xFF and
                // 0xAB.
                for (size_t left = length; left > 0;) {
                    const size_t piece = std::min<size_t>(left, 128);
                    out.push_back(static_cast<uint8_t>(0x80 | (piece - 1)));
                    out.insert(out.end(), at(i), at(i) + static_cast<std::ptrdiff_t>(pixelSize));
                    left -= piece;
                }
            } else {
                // A raw packet ends where two equal pixels begin a run.
                while (i + length < rowEnd && length < 128 &&
                       !(i + length + 1 < rowEnd && same(i + length, i + length + 1)))
                    ++length;
                // The length is 1 to 128 here, so the byte is 0 to 127 and its top bit stays
                // clear, which marks the packet as raw. A B B gives 0x00 A, and the next pass
                // packs the run.
                out.push_back(static_cast<uint8_t>(length - 1));
                out.insert(out.end(), at(i), at(i + length));
            }
            i += length;
        }
    }
    return out;
}

// Counts the 18-byte header and, for 8 bits, 768 bytes more, the size of 256 entries of 3 bytes.
// No id field is counted, so a file with one starts its pixels later.
size_t PixelDataOffset(int32_t bitsPerPixel)
{
    return bitsPerPixel == 8 ? 18u + 768u : 18u;
}

// Keeps the calls in their original order.
std::vector<kernel_test::Call> Only(const std::vector<kernel_test::Call>& calls, kernel_test::Service service)
{
    std::vector<kernel_test::Call> picked;
    for (const auto& call : calls)
        if (call.service == service)
            picked.push_back(call);
    return picked;
}

namespace {
// Created on first use and named after the process id, so test processes running side by side do
// not share a folder.
std::filesystem::path TempFolder()
{
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("tga_tests_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        // Static, so the folder is removed at program exit. It holds its own copy of the path
        // because `folder`, whose initialisation finishes later, is destroyed before it.
        static struct Remover {
            std::filesystem::path path;
            ~Remover()
            {
                // The overload with an error code reports failure there instead of throwing, which
                // in a destructor would end the program.
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } remover{path};
        return path;
    }();
    return folder;
}
} // namespace

std::string TempPath(const std::string& name)
{
    return (TempFolder() / name).string();
}

std::string WriteTempFile(const std::string& name, const Bytes& bytes)
{
    const std::string path = TempPath(name);
    // An earlier file of the same name is replaced. The stream is flushed and closed on return, so
    // the caller can open the path straight away.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes ReadWholeFile(const std::string& path)
{
    // A file that cannot be opened gives empty bytes, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Mounts a tmpfs limited to `size` over an existing folder, so a test can run out of space. Each
// way of not mounting leaves its reason in why_.
SmallFileSystem::SmallFileSystem(const std::string& folder, [[maybe_unused]] const std::string& size)
    : folder_(folder)
{
#ifdef _WIN32
    why_ = "Windows has no small file system to mount";
#else
    if (geteuid() != 0) {
        why_ = "mounting a small file system needs root";
        return;
    }
    const std::string options = "size=" + size;
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
#endif
}

SmallFileSystem::~SmallFileSystem()
{
#ifndef _WIN32
    // Undoes just a mount that the constructor made. MNT_DETACH takes it out of the tree at once,
    // even while a file on it is still open.
    if (mounted_)
        umount2(folder_.c_str(), MNT_DETACH);
#endif
}

Bitmap MakeBitmap(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t view)
{
    Bitmap bitmap;
    // Fields not set below stay zero.
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.recordSize = sizeof(Bitmap);
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = bitsPerPixel;
    bitmap.viewPerspective = view;
    // Both start at -1, so a load that leaves them alone can be told from one that stores 0.
    bitmap.colourCount = -1;
    bitmap.paletteFlag = -1;
    return bitmap;
}

namespace {

// Carries what KeepRow needs through the callback's single user pointer. It borrows objects that
// live as long as the Load call, and must not be kept beyond it.
struct LoadSink {
    LoadResult* result;
    const LoadOptions* options;
    size_t rowBytes;
};

// Copies each delivered row along with the number of reads made so far, so a test can see how
// reading and delivery alternate.
int32_t KeepRow(void* userData, Bitmap*, uint8_t* row, int32_t flags, int32_t rowIndex, int32_t lineCount,
                void* callbackValue)
{
    auto* sink = static_cast<LoadSink*>(userData);
    EXPECT_EQ(callbackValue, static_cast<void*>(sink->result)) << "callback value passed through";
    sink->result->rows.push_back(DeliveredRow{Bytes(row, row + sink->rowBytes), flags, rowIndex, lineCount,
                                              kernel_test::ServiceCounts().reads});
    // The row is stored before this check, so the one that asks for the stop is among the kept
    // rows.
    if (rowIndex == sink->options->stopAtIndex)
        return sink->options->stopResult;
    return 1;
}

// The row size of the file at `path`, from its header, for keeping delivered rows.
size_t FileRowBytes(const std::string& path)
{
    Bytes file = ReadWholeFile(path);
    // Too short for a header, so KeepRow will copy no bytes.
    if (file.size() < 18)
        return 0;
    // The width is stored low byte first and the depth is rounded up to whole bytes: 100 pixels of
    // 24 bits give 300.
    size_t width = static_cast<size_t>(file[12] | (file[13] << 8));
    return width * ((file[16] + 7u) / 8u);
}

} // namespace

LoadResult Load(const std::string& path, Bitmap& bitmap, const LoadOptions& options)
{
    LoadResult result;
    // SIZE_MAX asks for the row size from the file's own header; another value is used as given.
    LoadSink sink{&result, &options, options.rowBytes == SIZE_MAX ? FileRowBytes(path) : options.rowBytes};
    FilterLoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.recordSize = sizeof request;
    request.fileName = options.nullFileName ? nullptr : path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = options.rowCallback != nullptr ? options.rowCallback : KeepRow;
    request.callbackValue = &result;
    request.readBufferSize = options.readBufferSize;
    request.firstRow = options.firstRow;
    // Without a rowCount the bitmap's height is used, so it must be set before the call.
    request.rowCount = options.rowCount.value_or(bitmap.height);
    // Goes with the choice of callback above: KeepRow casts this pointer to a LoadSink, while a
    // test's own callback gets the test's pointer.
    request.userData = options.rowCallback != nullptr ? options.userData : &sink;
    result.status = fltLoad(&request);
    return result;
}

int32_t Info(const std::string& path, FileInfo& info, int64_t seekFirst)
{
    const int64_t handle = KernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    EXPECT_NE(handle, -1) << path;
    // Lets a test hand over a handle that is not at the start of the file.
    if (seekFirst != 0)
        KernelSeek(handle, seekFirst, KERNEL_SEEK_START);
    FilterInfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &info;
    const int32_t status = fltInfo(&request);
    // Closed here whatever the status, since this function opened it.
    KernelClose(handle);
    return status;
}

namespace {

// Plays the host at the start of a save: notes what the filter passed, then hands over a bitmap, a
// row buffer and a context. Each of the three can be switched off by the test, and its output
// pointer is then left untouched.
int32_t Begin(Bitmap* bitmap, Bitmap** prepared, int32_t bitsPerPixel, int32_t* saveFlags, uint8_t** rowBuffer,
              int32_t rowsPerCall, void* callbackValue1, void*, SaveContext** context)
{
    auto* host = static_cast<SaveHost*>(callbackValue1);
    EXPECT_EQ(bitmap, &host->source);
    EXPECT_EQ(rowsPerCall, 1);
    host->events.push_back("begin");
    // Noted before the change below: if 0x5 comes in, 0x5 is kept here and the filter gets back
    // 0x40005.
    host->flagsSeenByBegin = *saveFlags;
    *saveFlags |= 0x40000; // the host may change the working flags
    host->prepared = host->source;
    // 0 means no override for the depth, but for width and height it is a negative value, so that
    // a test can prepare a size of 0.
    host->prepared.bitsPerPixel = host->preparedBitsPerPixel ? host->preparedBitsPerPixel : bitsPerPixel;
    if (host->preparedWidth >= 0)
        host->prepared.width = host->preparedWidth;
    if (host->preparedHeight >= 0)
        host->prepared.height = host->preparedHeight;
    if (host->preparedView)
        host->prepared.viewPerspective = *host->preparedView;
    const size_t rowBytes = static_cast<size_t>(host->prepared.width) *
                            static_cast<size_t>((host->prepared.bitsPerPixel + 7) / 8);
    // One byte more than a row keeps the buffer from being empty at width 0, so data() still
    // points at real storage.
    host->rowBuffer.assign(rowBytes + 1, 0);
    if (host->prepareBitmap)
        *prepared = &host->prepared;
    if (host->prepareRowBuffer)
        *rowBuffer = host->rowBuffer.data();
    if (host->prepareContext)
        *context = &host->context;
    return host->beginResult;
}

int32_t Row(Bitmap*, Bitmap* prepared, uint8_t* rowBuffer, int32_t row, int32_t rowCount, int32_t saveFlags,
            void* callbackValue1, void*, SaveContext* context)
{
    auto* host = static_cast<SaveHost*>(callbackValue1);
    EXPECT_EQ(prepared, &host->prepared);
    EXPECT_EQ(context, &host->context);
    EXPECT_EQ(rowCount, 1);
    // The log holds "begin" and one entry per earlier row, so its size less one numbers this call
    // from 0. After "begin", "row 4", "row 3" this is call 2, which means that failRowAt counts
    // calls, not row numbers.
    const int32_t call = static_cast<int32_t>(host->events.size()) - 1;
    host->events.push_back("row " + std::to_string(row));
    host->flagsSeenByRow = saveFlags;
    if (call == host->failRowAt)
        return host->rowFailResult;
    // A row number outside the picture throws here instead of reading past the rows.
    const Bytes& source = host->rows.at(static_cast<size_t>(row));
    // An empty vector may give a null pointer, which memcpy must not get even for 0 bytes.
    if (!source.empty())
        std::memcpy(rowBuffer, source.data(), source.size());
    return 1;
}

} // namespace

SaveHost::SaveHost(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t view)
{
    source = MakeBitmap(width, height, bitsPerPixel, view);
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>((bitsPerPixel + 7) / 8);
    // Each row has its own seed, so rows that are swapped or repeated show up in a comparison.
    for (int32_t r = 0; r < height; ++r)
        rows.push_back(PatternBytes(rowBytes, 77u + static_cast<uint32_t>(r)));
    std::memset(&context, 0, sizeof context);
    // The three colour bytes follow different rules, so mixed-up channels can be noticed: entry
    // 100 is 100, 155 and 700 mod 256 = 188.
    for (int i = 0; i < 256; ++i)
        context.colourTable[i] = PaletteEntry{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                              static_cast<uint8_t>(i * 7), 0xEE};
}

namespace {
// The end callback gets no callback value, so it finds its host through the thread.
thread_local SaveHost* t_currentHost = nullptr;

// Notes how many handles are open at this moment, which tells a test whether the file was closed
// before the callback ran. Request must have been called on this thread first.
int32_t EndRecording(Bitmap*, Bitmap**, int32_t*, uint8_t**, SaveContext**)
{
    SaveHost* host = t_currentHost;
    host->events.push_back("end");
    ++host->endCalls;
    host->liveHandlesAtEnd = kernel_test::LiveHandleCount();
    return 1;
}
} // namespace

// Makes this host the thread's current one, so EndRecording reports to whichever host last made a
// request. The request points into this object, which must stay in place until the save is over.
FilterSaveRequest SaveHost::Request(const std::string& path, int32_t bitsPerPixel, bool rle)
{
    t_currentHost = this;
    // Kept as a member because the request holds just a pointer to the text.
    fileName = path;
    FilterSaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.recordSize = sizeof request;
    request.fileName = fileName.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = bitsPerPixel;
    request.formatId = rle ? FORMAT_TGA_RLE : FORMAT_TGA;
    request.saveFlags = 0x5;
    request.callbackValue1 = this;
    request.callbackValue2 = nullptr;
    request.beginCallback = Begin;
    request.endCallback = EndRecording;
    request.rowCallback = Row;
    return request;
}

// Gives the rows bottom first. A bottom-left picture already has them so; with another view, rows
// 0, 1, 2 come back as 2, 1, 0.
std::vector<Bytes> RowsInFileOrder(const SaveHost& host)
{
    std::vector<Bytes> ordered = host.rows;
    if (host.source.viewPerspective != VIEW_BOTTOM_LEFT)
        std::reverse(ordered.begin(), ordered.end());
    return ordered;
}

::testing::AssertionResult NothingLeaked()
{
    // Looks at the state at the time of the call, so blocks and handles the test itself still
    // holds count as leaks.
    const auto blocks = kernel_test::LiveBlocks();
    const size_t handles = kernel_test::LiveHandleCount();
    if (blocks.empty() && handles == 0)
        return ::testing::AssertionSuccess();
    std::ostringstream why;
    why << handles << " handle(s) open, " << blocks.size() << " block(s) live:";
    for (const auto& block : blocks)
        why << " [" << block.bytes << " bytes from line " << block.line << "]";
    return ::testing::AssertionFailure() << why.str();
}

} // namespace tga_test
