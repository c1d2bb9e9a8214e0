// Host.cpp - the filter library opened at run time, errors in words, and what a file says about
// itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

#include "HostInternal.h"
#include "ImgKernelFiles.h"

#ifndef TGA_HOST_FILTER_SONAME
// A build can define another name before this point; DefaultFilterPath tries whichever name holds
// here first.
#define TGA_HOST_FILTER_SONAME "libtgafilter.so.1"
#endif

namespace tgahost {

namespace {

// ReadFacts reads exactly this many bytes, and the highest index used on them is 17.
constexpr int kHeaderSize = 18;

// dlsym answers an object pointer; the entry points are functions of a known type.
template <typename Function>
bool Resolve(void* library, const char* name, Function& function)
{
    // The function pointer is written only when the symbol is found; otherwise it keeps the null
    // that TgaHost starts with.
    void* symbol = dlsym(library, name);
    if (symbol == nullptr)
        return false;
    static_assert(sizeof(Function) == sizeof(symbol));
    // Copying the bytes avoids a cast from an object pointer to a function pointer, which C++
    // supports only conditionally; the assertion above makes sure that both have the same size.
    std::memcpy(&function, &symbol, sizeof function);
    return true;
}

// The folder this library was loaded from: an installation and the build tree both keep the
// filter beside it.
std::filesystem::path OwnFolder()
{
    Dl_info where{};
    // The address of a function in this library is enough for dladdr to name the file that
    // contains it.
    if (dladdr(reinterpret_cast<void*>(&TgaHostOpen), &where) == 0 || where.dli_fname == nullptr)
        return {};
    std::error_code ignored;
    // The error_code overload reports failure as an empty path and not as an exception. The folder
    // is then empty too, and the filter is looked for in the current directory.
    return std::filesystem::canonical(where.dli_fname, ignored).parent_path();
}

std::string DefaultFilterPath()
{
    const std::filesystem::path folder = OwnFolder();
    // The name from the macro comes first, so the plain name is used only when the other is not
    // there.
    for (const char* name : {TGA_HOST_FILTER_SONAME, "libtgafilter.so"}) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(folder / name, ignored))
            return (folder / name).string();
    }
    // With neither file present the first name is still returned, so that the message from dlopen
    // tells the user which file was expected.
    return (folder / TGA_HOST_FILTER_SONAME).string();
}

uint16_t ReadU16(const uint8_t* bytes)
{
    // TGA stores its numbers low byte first: 34 12 gives 0x1234. Building the value from bytes
    // works at any alignment and on any byte order.
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

bool IsFolder(const std::string& path)
{
    struct stat status {};
    // stat follows symbolic links, so a link to a folder counts as one. A path that cannot be
    // examined gives false, and the later open then reports the reason.
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string Utf8Of(const FileInfo& info)
{
    // The name sits unaligned inside a packed record: take it out byte-wise.
    constexpr size_t kCapacity = sizeof info.compressionName / sizeof(char16_t);
    char16_t text[kCapacity];
    std::memcpy(text, reinterpret_cast<const uint8_t*>(&info) + offsetof(FileInfo, compressionName), sizeof text);
    std::string out;
    // Bounded by the capacity as well as by the zero, since a name that fills the field has no
    // terminator.
    for (size_t i = 0; i < kCapacity && text[i] != 0; ++i) {
        uint32_t c = text[i];
        // Joins a surrogate pair into one code point and steps i past its second half: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The test on i keeps the look ahead inside the
        // array.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < kCapacity && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool IsTrueColour(int32_t imageType)
{
    // 10 is the run-length encoded form of 2, just as 11 is of 3 in IsGrey and 9 is of 1 in
    // LayoutOf.
    return imageType == 2 || imageType == 10;
}

bool IsGrey(int32_t imageType)
{
    return imageType == 3 || imageType == 11;
}

// The layout of a header the filter accepted, or why the host cannot convert it.
Failure LayoutOf(const TgaFileFacts& facts, StoredLayout& layout)
{
    // The layout is written only on success, so a caller has to check the failure before using it.
    const int32_t depth = facts.bitsPerPixel;
    if (facts.imageType == 1 || facts.imageType == 9) {
        // No depth is tested here: every colour-mapped picture is taken as one index byte per
        // pixel.
        layout = StoredLayout::Index8;
        return {};
    }
    if (IsGrey(facts.imageType) && (depth == 8 || depth == 16)) {
        layout = depth == 8 ? StoredLayout::Grey8 : StoredLayout::GreyAlpha16;
        return {};
    }
    if (IsTrueColour(facts.imageType)) {
        switch (depth) {
        case 8: layout = StoredLayout::Grey8; return {};
        case 15:
        // 15 and 16 bits share a layout because the colour bits lie in the same places; only the
        // meaning of bit 15 differs.
        case 16: layout = StoredLayout::Rgb555; return {};
        case 24: layout = StoredLayout::Bgr24; return {};
        case 32: layout = StoredLayout::Bgra32; return {};
        default: break;
        }
    }
    return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED,
                            std::to_string(depth) + "-bit " + (IsGrey(facts.imageType) ? "grey" : "true-colour") +
                                " pixels: the filter reads them, but this host converts grey of 8 and 16 bits "
                                "and colour of 15 to 32");
}

int32_t NativeForm(StoredLayout layout)
{
    // There is no default, so a compiler can warn when a new layout has no case. The return after
    // the switch covers a value outside the enumeration.
    switch (layout) {
    case StoredLayout::Index8: return TGA_FORM_INDEXED;
    case StoredLayout::Grey8: return TGA_FORM_GREY;
    case StoredLayout::GreyAlpha16: return TGA_FORM_GREY_ALPHA;
    case StoredLayout::Rgb555:
    case StoredLayout::Bgr24: return TGA_FORM_RGB;
    case StoredLayout::Bgra32: return TGA_FORM_RGBA;
    }
    return TGA_FORM_RGBA;
}

// Needs all 18 header bytes. It sets only the members named here and leaves the rest of the facts
// alone, so it can run after ReadAroundTheFilter has stored its findings. Width, height and depth
// are left to ReadFacts, which takes them from the filter or from the header.
void TakeHeaderBytes(const uint8_t* b, TgaFileFacts& facts)
{
    facts.imageType = b[2];
    facts.colourMapType = b[1];
    facts.firstEntryIndex = ReadU16(b + 3);
    facts.colourMapLength = ReadU16(b + 5);
    facts.entrySize = b[7];
    facts.xOrigin = ReadU16(b + 8);
    facts.yOrigin = ReadU16(b + 10);
    facts.descriptor = b[17];
    // The descriptor byte holds three things: 0x28 means 8 attribute bits, rows from the top down,
    // and pixels from left to right.
    facts.attributeBits = b[17] & 0x0F;
    facts.rightToLeft = (b[17] & 0x10) != 0;
    facts.topToBottom = (b[17] & 0x20) != 0;
}

} // namespace

// Marks the failure as carrying a status, which makes Report add the status's name and number
// after the words.
Failure Failure::FromStatus(int32_t status, std::string words)
{
    return {TGA_HOST_ERROR_FILTER, words.empty() ? std::string(TgaStatusPhrase(status)) : std::move(words), true,
            status, 0};
}

int32_t Report(const Failure& failure, TgaHostError* error)
{
    if (error != nullptr) {
        // The message is put together first and the caller's record cleared afterwards, so an
        // allocation that fails leaves the record as it was. Clearing also wipes what an earlier
        // call left; success, passed as an empty Failure, ends as code TGA_HOST_OK with no
        // message.
        std::string message = failure.words;
        if (failure.hasStatus)
            message += std::string(" (") + TgaStatusName(failure.status) + " " + std::to_string(failure.status) + ")";
        *error = TgaHostError{};
        error->code = failure.code;
        error->hasStatus = failure.hasStatus ? 1 : 0;
        error->status = failure.status;
        error->systemError = failure.systemError;
        // Cut at a character boundary, never inside a UTF-8 sequence.
        size_t length = message.size();
        if (length >= sizeof error->message) {
            length = sizeof error->message - 1;
            // The byte at length is the first one dropped; while it is a continuation byte, the
            // cut lies inside a character and moves back. With room for 5 bytes, "abc" followed by
            // C3 A9 is first cut at 4, then at 3, leaving "abc".
            while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80)
                --length;
        }
        std::memcpy(error->message, message.data(), length);
        error->message[length] = 0;
    }
    return failure.code;
}

std::string DiskName(const char* path)
{
    const std::string name = path;
    // A search that may only match at position 0, which makes it a test of the beginning. With
    // "./" in front the path names the same disk file but no longer starts like a memory file.
    if (name.rfind(KERNEL_MEMORY_PREFIX, 0) == 0)
        return "./" + name;
    return name;
}

Failure WhyCannotOpen(const std::string& path, const char* purpose)
{
    if (IsFolder(path))
        return Failure::Because(TGA_HOST_ERROR_FILE, "is a folder, not a TGA file", EISDIR);
    // Opens the file a second time, directly through the system, only to learn the reason for the
    // failure.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Taken before close, which may change errno. If this second open succeeds the reason stays 0,
    // and the message goes without one.
    const int reason = descriptor < 0 ? errno : 0;
    if (descriptor >= 0)
        close(descriptor);
    std::string words = std::string("cannot open the file ") + purpose;
    if (reason != 0)
        words += std::string(": ") + std::strerror(reason);
    Failure failure = Failure::FromStatus(STATUS_OPEN_FAILED, words);
    // FromStatus sets the code for a filter error; this one concerns the file, but the status is
    // kept for the message.
    failure.code = TGA_HOST_ERROR_FILE;
    failure.systemError = reason;
    return failure;
}

Failure ReadFacts(const TgaHost& host, const std::string& name, FactsFor purpose, Facts& result)
{
    // The name of a memory file is not a path on disk, so the folder test is skipped for it.
    const bool inMemory = name.rfind(KERNEL_MEMORY_PREFIX, 0) == 0;
    if (!inMemory && IsFolder(name))
        return Failure::Because(TGA_HOST_ERROR_FILE, "is a folder, not a TGA file", EISDIR);
    const int64_t file = KernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (file == -1)
        return WhyCannotOpen(name, "for reading");

    uint8_t header[kHeaderSize] = {};
    // The host reads the header on the handle that the filter is given next, so both look at the
    // same file even if the path is replaced meanwhile. A short read is remembered, not returned
    // at once, because the filter's status goes into that failure.
    const bool complete = KernelRead(file, header, kHeaderSize) == kHeaderSize;
    FileInfo info{};
    // Both records state their own size before the call.
    info.recordSize = sizeof info;
    FilterInfoRequest request{};
    request.recordSize = sizeof request;
    request.fileHandle = file;
    request.fileInfo = &info;
    const int32_t status = host.info(&request);
    TgaFileFacts& facts = result.facts;
    // Cleared before ReadAroundTheFilter adds to it; clearing any later would lose what that call
    // found.
    facts = TgaFileFacts{};
    // Has to happen while the handle is open, and only for a whole header that the filter
    // accepted. A load skips it.
    if (complete && status == STATUS_SUCCESS && purpose == FactsFor::Information)
        ReadAroundTheFilter(file, facts, header);
    // Closed before the checks below, so none of their returns has to do it.
    KernelClose(file);

    if (!complete)
        return Failure::FromStatus(status, "shorter than the 18 bytes of a TGA header");
    TakeHeaderBytes(header, facts);
    if (status == STATUS_SUCCESS) {
        facts.formatId = info.formatId;
        facts.width = info.width;
        facts.height = info.height;
        facts.bitsPerPixel = info.bitsPerPixel;
        facts.imageSize = info.imageSize;
        facts.viewPerspective = info.viewPerspective;
        facts.paletteFlag = info.paletteFlag;
        facts.flags = info.flags;
        // Cuts the name to the size of the field and always ends it with a zero.
        std::snprintf(facts.compression, sizeof facts.compression, "%s", Utf8Of(info).c_str());
        // Width, height and depth were read twice, by the host and by the filter. If they differ,
        // the file changed in between, and facts mixed from both readings would describe no real
        // picture.
        if (facts.width != ReadU16(header + 12) || facts.height != ReadU16(header + 14) ||
            facts.bitsPerPixel != header[16])
            return Failure::Because(TGA_HOST_ERROR_INCONSISTENT,
                                    "the header changed while it was read; is something writing the file?");
    } else if (status == STATUS_FAILURE && purpose == FactsFor::Load &&
               (IsTrueColour(header[2]) || IsGrey(header[2]))) {
        // File information covers 8, 16, 24 and 32-bit pixels; the load reads any depth, and
        // 15-bit colour is common. The size of such a file can only come from the header read
        // here, on the handle the filter read it from; the layout decides what is converted.
        facts.formatId = header[2] > 8 ? FORMAT_TGA_RLE : FORMAT_TGA;
        facts.width = ReadU16(header + 12);
        facts.height = ReadU16(header + 14);
        facts.bitsPerPixel = header[16];
        // Each row is rounded up to a multiple of four bytes: 3 pixels of 15 bits make 45 bits,
        // (45 + 31) / 32 is 2, and 2 * 4 gives 8 bytes a row. The work is in 64 bits, since the
        // largest 16-bit sides would overflow 32.
        facts.imageSize = (uint64_t{header[16]} * static_cast<uint64_t>(facts.width) + 31) / 32 * 4 *
                          static_cast<uint64_t>(facts.height);
        facts.viewPerspective = (header[17] & 0x30) == 0x20 ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT;
        // The value for pixels that are colours; the condition of this branch lets no
        // colour-mapped file in.
        facts.paletteFlag = 1;
        if (facts.formatId == FORMAT_TGA_RLE)
            std::snprintf(facts.compression, sizeof facts.compression, "Run Length");
    } else if (status == STATUS_FAILURE) {
        return Failure::FromStatus(status, "file information covers pixels of 8, 16, 24 and 32 bits; this file has " +
                                               std::to_string(header[16]) + "-bit pixels");
    } else {
        return Failure::FromStatus(status);
    }
    // The filter may accept a file that the host has no conversion for, so the layout is checked
    // last, and the form is set only once there is one.
    const Failure unsupported = LayoutOf(facts, result.layout);
    if (unsupported.Failed())
        return unsupported;
    facts.form = NativeForm(result.layout);
    return {};
}

} // namespace tgahost

using namespace tgahost;

extern "C" {

TgaHost* TgaHostOpen(const char* filterPath, TgaHostError* error)
{
    try {
        const std::string path = filterPath != nullptr ? filterPath : DefaultFilterPath();
        // A bare name would send dlopen through the system's search path; a host means a file.
        const std::string target = path.find('/') == std::string::npos ? "./" + path : path;
        // RTLD_NOW makes unresolved functions fail here and not in the middle of a later call;
        // RTLD_LOCAL keeps the filter's symbols from serving libraries loaded afterwards.
        void* library = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // Called just once, because dlerror clears its message as it returns it.
            const char* reason = dlerror();
            Report(Failure::Because(TGA_HOST_ERROR_LIBRARY, std::string("cannot load the filter: ") +
                                                                (reason != nullptr ? reason : "unknown reason")),
                   error);
            return nullptr;
        }
        auto* host = new TgaHost;
        host->library = library;
        host->path = path;
        // Resolves the entry points in turn and stops at the first that is missing, which is the
        // one the message names.
        const char* missing = !Resolve(library, "fltInfo", host->info)   ? "fltInfo"
                              : !Resolve(library, "fltLoad", host->load) ? "fltLoad"
                              : !Resolve(library, "fltSave", host->save) ? "fltSave"
                                                                         : nullptr;
        if (missing != nullptr) {
            // Frees the half-filled host and unloads the library. The missing name is a string
            // literal in this library, so it can still be used in the message below.
            TgaHostClose(host);
            Report(Failure::Because(TGA_HOST_ERROR_LIBRARY,
                                    std::string("not a filter library: it has no entry point ") + missing),
                   error);
            return nullptr;
        }
        Report({}, error);
        // The caller owns the host and gives it back through TgaHostClose.
        return host;
    } catch (const std::bad_alloc&) {
        Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
        return nullptr;
    }
}

TgaHost* TgaHostOpenEntryPoints(int32_t (*info)(FilterInfoRequest*), int32_t (*load)(FilterLoadRequest*),
                                int32_t (*save)(FilterSaveRequest*), TgaHostError* error)
{
    if (info == nullptr || load == nullptr || save == nullptr) {
        Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
        return nullptr;
    }
    // There is no try block here, so a failed allocation is asked for as null.
    auto* host = new (std::nothrow) TgaHost;
    if (host == nullptr) {
        Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
        return nullptr;
    }
    // Stands where a path would be, for TgaHostFilterPath. The library member stays null, which
    // tells TgaHostClose that there is nothing to unload.
    host->path = "(linked in)";
    host->info = info;
    host->load = load;
    host->save = save;
    Report({}, error);
    return host;
}

void TgaHostClose(TgaHost* host)
{
    if (host == nullptr)
        return;
    // After this the three entry points may no longer be called, so no other call may still be
    // using the host.
    if (host->library != nullptr)
        dlclose(host->library);
    delete host;
}

const char* TgaHostFilterPath(const TgaHost* host)
{
    // The text belongs to the host and is good only until TgaHostClose.
    return host != nullptr ? host->path.c_str() : "";
}

static int32_t InfoOf(const TgaHost* host, const std::string& name, TgaFileFacts* facts, TgaHostError* error)
{
    if (host == nullptr || facts == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    // Read into a local first, so the caller's facts stay untouched when anything fails.
    Facts read;
    const Failure failure = ReadFacts(*host, name, FactsFor::Information, read);
    if (failure.Failed())
        return Report(failure, error);
    *facts = read.facts;
    return Report({}, error);
}

int32_t TgaHostInfo(const TgaHost* host, const char* path, TgaFileFacts* facts, TgaHostError* error)
{
    try {
        if (path == nullptr)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no file name given"), error);
        // DiskName makes sure that a path from the caller is always taken as a disk file, even if
        // it begins like a memory file's name.
        return InfoOf(host, DiskName(path), facts, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaHostInfoMemory(const TgaHost* host, const void* bytes, uint64_t size, TgaFileFacts* facts,
                          TgaHostError* error)
{
    try {
        // Its destructor removes the memory file on every way out, after InfoOf has finished with
        // the name.
        MemoryFile file;
        if (!file.Over(bytes, size))
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no bytes given"), error);
        // The name goes in as it is, without DiskName, because its prefix is what makes ReadFacts
        // treat it as a memory file.
        return InfoOf(host, file.Name(), facts, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

} // extern "C"
