// Check.cpp - a whole file checked: its pixel data walked to its end, packet by packet, in one
// block of memory whatever the header claims, and every problem named: pixels cut short, an RLE
// packet that runs past the picture, indices no colour-map entry holds, bytes nothing accounts
// for, and what the facts found unsound around the pixels.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "HostInternal.h"

namespace tgahost {

namespace {

// One block read ahead at a time: the check's memory does not grow with the file.
constexpr int64_t kBlockSize = int64_t{1} << 16;

// A kernel file read forward from an offset.
class ForwardReader {
public:
    ForwardReader(int64_t file, int64_t at) : file_(file), at_(at), block_(static_cast<size_t>(kBlockSize)) { }

    // The next `count` bytes into `out`, or false when the file ends first.
    bool Read(uint8_t* out, int64_t count)
    {
        for (int64_t done = 0; done < count;) {
            if (next_ == held_ && !Fill())
                return false;
            const int64_t take = std::min(count - done, held_ - next_);
            std::memcpy(out + done, block_.data() + next_, static_cast<size_t>(take));
            next_ += take;
            done += take;
        }
        return true;
    }
    // Passes over `count` bytes; false when the file ends first.
    bool Skip(int64_t count)
    {
        while (count > 0) {
            if (next_ == held_ && !Fill())
                return false;
            const int64_t take = std::min(count, held_ - next_);
            next_ += take;
            count -= take;
        }
        return true;
    }
    // The offset of the next byte.
    int64_t Offset() const { return at_ - held_ + next_; }

private:
    bool Fill()
    {
        if (KernelSeek(file_, at_, KERNEL_SEEK_START) != at_)
            return false;
        const int64_t read = KernelRead(file_, block_.data(), kBlockSize);
        if (read <= 0)
            return false;
        at_ += read;
        held_ = read;
        next_ = 0;
        return true;
    }

    int64_t file_;
    int64_t at_;
    std::vector<uint8_t> block_;
    int64_t held_ = 0;
    int64_t next_ = 0;
};

// "1 pixel", "19 pixels".
std::string Count(uint64_t count, const char* thing)
{
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

std::string Percent(uint64_t part, uint64_t whole)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%",
                  whole == 0 ? 100.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// What the pixel data holds, as walked.
struct PixelWalk {
    int64_t end = 0;       // the offset after the last byte of pixel data read
    uint64_t pixels = 0;   // pixels the data holds, at most the picture's
    bool cut = false;      // the file ends before the picture does
    uint64_t overrun = 0;  // pixels the last RLE packet runs past the picture
    uint64_t unmapped = 0; // pixels whose index no colour-map entry holds
};

// The header's colour map, for the indices of colour-mapped pixels.
struct IndexRange {
    bool check = false;
    uint32_t first = 0;
    uint32_t end = 0; // one past the last entry
    bool Holds(const uint8_t* pixel, int64_t bytes) const
    {
        const uint32_t index = bytes == 1 ? pixel[0] : TgaReadU16(pixel);
        return index >= first && index < end;
    }
};

// `count` pixels read one by one, their indices checked; false when the file ends first.
bool ReadIndices(ForwardReader& reader, uint64_t count, int64_t bytes, const IndexRange& range, PixelWalk& walk)
{
    uint8_t pixel[4] = {};
    for (uint64_t i = 0; i < count; ++i) {
        if (!reader.Read(pixel, bytes))
            return false;
        walk.unmapped += range.Holds(pixel, bytes) ? 0u : 1u;
    }
    return true;
}

PixelWalk WalkRaw(ForwardReader& reader, uint64_t pixels, int64_t bytes, const IndexRange& range)
{
    PixelWalk walk;
    if (range.check) {
        // Pixel by pixel, so that the count of those present is exact when the file is cut.
        uint8_t pixel[4] = {};
        for (; walk.pixels < pixels; ++walk.pixels) {
            if (!reader.Read(pixel, bytes)) {
                walk.cut = true;
                break;
            }
            walk.unmapped += range.Holds(pixel, bytes) ? 0u : 1u;
        }
    } else {
        const int64_t start = reader.Offset();
        for (; walk.pixels < pixels; walk.pixels += kBlockSize) {
            const int64_t take = static_cast<int64_t>(std::min<uint64_t>(kBlockSize, pixels - walk.pixels)) * bytes;
            if (!reader.Skip(take)) {
                walk.cut = true;
                walk.pixels = bytes == 0 ? pixels : static_cast<uint64_t>((reader.Offset() - start) / bytes);
                break;
            }
        }
        walk.pixels = std::min(walk.pixels, pixels);
    }
    walk.end = reader.Offset();
    return walk;
}

PixelWalk WalkRle(ForwardReader& reader, uint64_t pixels, int64_t bytes, const IndexRange& range)
{
    PixelWalk walk;
    uint8_t pixel[TGA_MAX_PIXEL_BYTES] = {};
    while (walk.pixels < pixels) {
        uint8_t packet = 0;
        if (!reader.Read(&packet, 1)) {
            walk.cut = true;
            break;
        }
        const uint64_t count = (packet & TGA_PACKET_COUNT_BITS) + 1u;
        bool whole = true;
        if ((packet & TGA_PACKET_RUN_BIT) != 0) {
            whole = reader.Read(pixel, bytes);
            if (whole && range.check && !range.Holds(pixel, bytes))
                walk.unmapped += std::min(count, pixels - walk.pixels);
        } else if (range.check) {
            whole = ReadIndices(reader, count, bytes, range, walk);
        } else {
            whole = reader.Skip(static_cast<int64_t>(count) * bytes);
        }
        if (!whole) {
            walk.cut = true;
            break;
        }
        if (count > pixels - walk.pixels)
            walk.overrun = count - (pixels - walk.pixels);
        walk.pixels += std::min(count, pixels - walk.pixels);
    }
    walk.end = reader.Offset();
    return walk;
}

// The least offset past `after` of the areas the footer leads to (the extension area, the
// developer directory and the fields it lists, the tables and the postage stamp), or -1.
int64_t FirstArea(int64_t file, const TgaFileFacts& facts, int64_t after)
{
    std::vector<int64_t> offsets = {facts.extensionOffset, facts.developerOffset, facts.postageStampOffset,
                                    facts.colourCorrectionOffset, facts.scanLineOffset};
    if (facts.developerOffset != 0) {
        ForwardReader directory(file, facts.developerOffset);
        uint8_t count[TGA_DEVELOPER_COUNT_SIZE] = {};
        if (directory.Read(count, TGA_DEVELOPER_COUNT_SIZE)) {
            uint8_t entry[TGA_DEVELOPER_ENTRY_SIZE] = {};
            for (unsigned i = 0; i < TgaReadU16(count) && directory.Read(entry, TGA_DEVELOPER_ENTRY_SIZE); ++i)
                offsets.push_back(TgaReadU32(entry + TGA_DEVELOPER_ENTRY_OFFSET_AT));
        }
    }
    int64_t first = -1;
    for (const int64_t offset : offsets)
        if (offset != 0 && offset >= after && (first < 0 || offset < first))
            first = offset;
    return first;
}

// Collects the problems found, in the order found.
class Findings {
public:
    void Add(const std::string& words) { list_.push_back(words); }
    void Into(TgaFileCheck& check) const
    {
        std::string text;
        for (const std::string& words : list_)
            text += (text.empty() ? "" : "; ") + words;
        check.damaged = list_.empty() ? 0 : 1;
        std::snprintf(check.problems, sizeof check.problems, "%s", text.c_str());
    }

private:
    std::vector<std::string> list_;
};

void CheckPixels(int64_t file, const TgaFileFacts& facts, const TgaHeader& header, TgaFileCheck& check,
                 Findings& findings)
{
    const int64_t mapBytes = header.colourMapType == TGA_HAS_COLOUR_MAP
                                 ? int64_t{header.colourMapLength} * TgaWholeBytes(header.entrySize)
                                 : 0;
    const int64_t start = TGA_HEADER_SIZE + int64_t{header.idLength} + mapBytes;
    const auto size = static_cast<int64_t>(facts.fileSize);
    if (size < start) {
        findings.Add("the file is cut short in its image ID or colour map: it has " + std::to_string(size) +
                     " bytes, the pixels would begin at byte " + std::to_string(start));
        check.pixelsEnd = facts.fileSize;
        return;
    }
    const uint64_t pixels = uint64_t{header.width} * header.height;
    const int64_t bytes = TgaWholeBytes(header.pixelDepth);
    // Indices are looked up in the map the file has; without one, none holds a colour.
    const bool hasMap = header.colourMapType == TGA_HAS_COLOUR_MAP && header.colourMapLength != 0;
    IndexRange range;
    range.check = TgaPixelKind(header.imageType) == TGA_TYPE_COLOUR_MAPPED && (bytes == 1 || bytes == 2);
    range.first = hasMap ? header.firstEntryIndex : 0;
    range.end = hasMap ? uint32_t{header.firstEntryIndex} + header.colourMapLength : 0;
    ForwardReader reader(file, start);
    const bool rle = TgaIsRleType(header.imageType) != 0;
    const PixelWalk walk = rle ? WalkRle(reader, pixels, bytes, range) : WalkRaw(reader, pixels, bytes, range);
    check.pixelsEnd = static_cast<uint64_t>(walk.end);
    const std::string picture = std::to_string(header.width) + " x " + std::to_string(header.height);
    if (walk.cut) {
        const std::string need =
            rle ? std::string() : ", which need " + std::to_string(static_cast<uint64_t>(bytes) * pixels) + " bytes";
        findings.Add("the file is cut short: it ends at byte " + std::to_string(size) + " with " +
                     std::to_string(walk.pixels) + " of the " + std::to_string(pixels) + " pixels of the " + picture +
                     " picture" + need + " (" + Percent(walk.pixels, pixels) + ")");
    }
    if (walk.overrun != 0)
        findings.Add("the last RLE packet runs " + Count(walk.overrun, "pixel") + " past the " + picture + " picture");
    if (walk.unmapped != 0)
        findings.Add(
            Count(walk.unmapped, "pixel") + (walk.unmapped == 1 ? " indexes" : " index") + " no colour-map entry (" +
            (hasMap ? "the map holds entries " + std::to_string(range.first) + " to " + std::to_string(range.end - 1)
                    : std::string("the file has no colour map")) +
            ")");
}

void CheckWhatFollows(int64_t file, const TgaFileFacts& facts, TgaFileCheck& check, Findings& findings)
{
    const auto end = static_cast<int64_t>(check.pixelsEnd);
    const auto size = static_cast<int64_t>(facts.fileSize);
    if (end >= size)
        return;
    const std::string pixels = "the pixels, which end at byte " + std::to_string(end);
    if (facts.hasFooter == 0) {
        findings.Add(Count(static_cast<uint64_t>(size - end), "byte") + " follow " + pixels +
                     ", and no TGA 2.0 footer accounts for them");
        return;
    }
    const int64_t area = FirstArea(file, facts, end);
    const int64_t next = area >= 0 ? area : size - TGA_FOOTER_SIZE;
    if (next > end)
        findings.Add(Count(static_cast<uint64_t>(next - end), "byte") + " lie between " + pixels + ", and " +
                     (area >= 0 ? "the first TGA 2.0 area" : "the footer") + " (byte " + std::to_string(next) + ")");
}

Failure CheckNamed(const TgaHost& host, const std::string& name, Facts& facts, TgaFileCheck& check)
{
    Failure failure = ReadFacts(host, name, FactsFor::Information, facts);
    if (failure.Failed())
        return failure;
    const int64_t file = KernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (file == -1)
        return WhyCannotOpen(name, "for reading");
    // The size as this handle sees it: the walk stops there whatever the facts were told.
    TgaFileFacts f = facts.facts;
    const int64_t size = KernelSeek(file, 0, KERNEL_SEEK_END);
    uint8_t bytes[TGA_HEADER_SIZE] = {};
    ForwardReader headerReader(file, 0);
    if (size < 0 || !headerReader.Read(bytes, TGA_HEADER_SIZE)) {
        KernelClose(file);
        return Failure::Because(TGA_HOST_ERROR_INCONSISTENT, "the header could not be read again; is something "
                                                             "writing the file?");
    }
    f.fileSize = static_cast<uint64_t>(size);
    Findings findings;
    check = TgaFileCheck{};
    CheckPixels(file, f, TgaReadHeader(bytes), check, findings);
    CheckWhatFollows(file, f, check, findings);
    KernelClose(file);
    if (facts.facts.problems[0] != 0)
        findings.Add(facts.facts.problems);
    findings.Into(check);
    return {};
}

int32_t CheckOf(const TgaHost* host, const std::string& name, TgaFileFacts* facts, TgaFileCheck* check,
                TgaHostError* error)
{
    if (host == nullptr || check == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    Facts read;
    TgaFileCheck found{};
    const Failure failure = CheckNamed(*host, name, read, found);
    if (failure.Failed())
        return Report(failure, error);
    if (facts != nullptr)
        *facts = read.facts;
    *check = found;
    return Report({}, error);
}

} // namespace

} // namespace tgahost

using namespace tgahost;

extern "C" {

int32_t TgaHostCheckFile(const TgaHost* host, const char* path, TgaFileFacts* facts, TgaFileCheck* check,
                         TgaHostError* error)
{
    try {
        if (path == nullptr)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no file name given"), error);
        const std::string name = DiskName(path);
        if (host == nullptr || !IsStream(name))
            return CheckOf(host, name, facts, check, error);
        // A pipe or device is read once, as far as its header says, and that is checked.
        const ReadDescriptor stream(name);
        if (stream.descriptor < 0)
            return Report(WhyCannotOpen(name, "for reading"), error);
        HeldBytes held;
        const Failure unread = ReadTgaFile(*host, stream.descriptor, FactsFor::Information,
                                           LoadOptionsOrDefaults(nullptr), held.bytes);
        if (unread.Failed())
            return Report(unread, error);
        return TgaHostCheckFileMemory(host, held.bytes.data, held.bytes.size, facts, check, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaHostCheckFileMemory(const TgaHost* host, const void* bytes, uint64_t size, TgaFileFacts* facts,
                               TgaFileCheck* check, TgaHostError* error)
{
    try {
        MemoryFile file;
        if (!file.Over(bytes, size))
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no bytes given"), error);
        return CheckOf(host, file.Name(), facts, check, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

} // extern "C"
