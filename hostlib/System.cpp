// System.cpp - both sides of System.h: POSIX calls, and Windows' with UTF-8 names made UTF-16.
#include "System.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <system_error>

#include "KernelSystem.h"

namespace tgahost::system {

#ifdef _WIN32

namespace {
// The system's words for an error number of GetLastError, in UTF-8 and on one line.
std::string WindowsErrorText(DWORD code)
{
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the call allocates the text itself and stores its address through the
    // pointer, hence the cast of &text. IGNORE_INSERTS leaves placeholders such as %1 as they
    // stand, since no arguments are passed for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words;
    if (length > 0 && text != nullptr) {
        // Measured first, then converted: the length is given, so no terminator is counted and
        // words holds exactly the text's bytes.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        words.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), words.data(), bytes, nullptr, nullptr);
    }
    // LocalFree accepts null, so this also serves when no message was found.
    LocalFree(text);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied", fit to stand inside a longer sentence.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.'))
        words.pop_back();
    return words.empty() ? "error " + std::to_string(code) : words;
}
} // namespace

void* OpenLibrary(const std::string& path, std::string& reason)
{
    const std::wstring wide = kernel_system::WideName(path.c_str());
    // The filter's own imports (the kernel) are found beside it first.
    HMODULE library = wide.empty() ? nullptr
                                   : LoadLibraryExW(wide.c_str(), nullptr,
                                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // An empty wide name means no load was tried, so GetLastError would hold some earlier call's
    // error and is not asked.
    if (library == nullptr)
        reason = path + ": " + (wide.empty() ? std::string("the name is not UTF-8") : WindowsErrorText(GetLastError()));
    return reinterpret_cast<void*>(library);
}

void* LibrarySymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library)
{
    FreeLibrary(static_cast<HMODULE>(library));
}

std::filesystem::path FolderOf(const void* address)
{
    HMODULE module = nullptr;
    // The address may lie anywhere inside the module. UNCHANGED_REFCOUNT takes no reference, so no
    // FreeLibrary is owed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return {};
        // A name that fits gives its length without the terminator; one cut short gives the full
        // buffer size. Equality therefore means truncated, and the buffer doubles: 260, 520, 1040
        // characters.
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(name.size() * 2);
    }
    return std::filesystem::path(name).parent_path();
}

bool HasFolder(const std::string& path)
{
    // The colon counts because "C:filter.dll" names a place without any slash.
    return path.find_first_of("/\\:") != std::string::npos;
}

// VirtualAlloc's pages arrive zeroed; large pages would need a privilege users do not hold.
void* MapPages(uint64_t bytes)
{
    return VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void* pages, uint64_t)
{
    // MEM_RELEASE demands a size of 0 and the very address VirtualAlloc returned, so a mapping
    // goes back whole or not at all; kCanUnmapPart tells callers so.
    VirtualFree(pages, 0, MEM_RELEASE);
}

const bool kCanUnmapPart = false;

void AdviseHugePages(void*, uint64_t) {}

// Windows has no call that gives pages back and keeps them mapped zeroed.
bool GiveBackPages(void*, uint64_t)
{
    return false;
}

void MarkPagesFree(void*, uint64_t) {}

FileKind KindOf(const std::string& path)
{
    const std::wstring wide = kernel_system::WideName(path.c_str());
    struct _stat64 status {};
    // Any failure to read the status, not just an absent file, answers Missing.
    if (wide.empty() || _wstat64(wide.c_str(), &status) != 0)
        return FileKind::Missing;
    return (status.st_mode & _S_IFMT) == _S_IFDIR   ? FileKind::Folder
           : (status.st_mode & _S_IFMT) == _S_IFREG ? FileKind::Regular
                                                    : FileKind::Other;
}

namespace {
bool IdentityOfHandle(HANDLE file, uint64_t& volume, uint64_t& index)
{
    BY_HANDLE_FILE_INFORMATION information{};
    // Checking for the invalid handle here lets both callers pass on what they got without looking
    // at it first.
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &information))
        return false;
    volume = information.dwVolumeSerialNumber;
    // The high half is widened before the shift, which would otherwise overflow 32 bits: high 1
    // and low 2 give 0x100000002.
    index = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return true;
}

// Codes not listed become EIO; the exact cause then survives only in the words MoveIntoPlace puts
// in its reason.
int ErrnoOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}
} // namespace

bool IdentityOf(const std::string& path, uint64_t& volume, uint64_t& index)
{
    const std::wstring wide = kernel_system::WideName(path.c_str());
    if (wide.empty())
        return false;
    // Backup semantics: a folder opens too.
    HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = IdentityOfHandle(file, volume, index);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return known;
}

bool IdentityOfDescriptor(int descriptor, uint64_t& volume, uint64_t& index)
{
    // The descriptor keeps ownership of the handle, so unlike in IdentityOf it is not closed here.
    return IdentityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), volume, index);
}

int CreateNewFile(const std::string& path)
{
    const std::wstring wide = kernel_system::WideName(path.c_str());
    // _wopen is not reached on this path, so errno must be set by hand to keep the promise of -1
    // with errno.
    if (wide.empty()) {
        errno = ENOENT;
        return -1;
    }
    // _O_EXCL makes the test for a taken name and the creation one step. _O_BINARY stops each "\n"
    // from being written as "\r\n".
    return _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int WhyNotWritable(const std::string& path)
{
    const std::wstring wide = kernel_system::WideName(path.c_str());
    return _waccess(wide.c_str(), 2) == 0 ? 0 : errno;
}

bool RemoveFile(const std::string& path)
{
    return DeleteFileW(kernel_system::WideName(path.c_str()).c_str()) != 0;
}

// A replacement goes through ReplaceFileW, which keeps the old file's attributes and security;
// a new name (or one that must stay free) through MoveFileExW, which fails when it is taken.
int MoveIntoPlace(const std::string& from, const std::string& to, bool replaces, bool noClobber, std::string& reason)
{
    const std::wstring source = kernel_system::WideName(from.c_str());
    const std::wstring target = kernel_system::WideName(to.c_str());
    BOOL moved = FALSE;
    if (replaces && !noClobber)
        moved = ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    // GetLastError is asked only when ReplaceFileW has just failed. If the target vanished
    // meanwhile, a plain move still does the job; any other failure skips the move and leaves its
    // code for the report below.
    if (!moved && (!replaces || noClobber || GetLastError() == ERROR_FILE_NOT_FOUND))
        moved = MoveFileExW(source.c_str(), target.c_str(),
                            MOVEFILE_WRITE_THROUGH | (noClobber ? 0 : MOVEFILE_REPLACE_EXISTING));
    if (moved)
        return 0;
    // Read before WindowsErrorText, whose own system calls may change the last error.
    const DWORD code = GetLastError();
    reason = WindowsErrorText(code);
    return ErrnoOf(code);
}

#else

void* OpenLibrary(const std::string& path, std::string& reason)
{
    // RTLD_NOW resolves every function at once, so a missing one fails here with a reason rather
    // than at its first call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message once read, so it is called a single time and kept.
        const char* why = dlerror();
        reason = why != nullptr ? why : "unknown reason";
    }
    return library;
}

// dlsym answers an object pointer; the caller knows the function's type.
void* LibrarySymbol(void* library, const char* name)
{
    return dlsym(library, name);
}

void CloseLibrary(void* library)
{
    dlclose(library);
}

std::filesystem::path FolderOf(const void* address)
{
    Dl_info where{};
    if (dladdr(address, &where) == 0 || where.dli_fname == nullptr)
        return {};
    // With an error code canonical does not throw; on failure it gives an empty path, whose parent
    // is empty too. Symbolic links are resolved, so the folder is the real file's.
    std::error_code ignored;
    return std::filesystem::canonical(where.dli_fname, ignored).parent_path();
}

bool HasFolder(const std::string& path)
{
    return path.find('/') != std::string::npos;
}

void* MapPages(uint64_t bytes)
{
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers.
    return pages != MAP_FAILED ? pages : nullptr;
}

void UnmapPages(void* pages, uint64_t bytes)
{
    munmap(pages, bytes);
}

// munmap takes any page-aligned part of a mapping.
const bool kCanUnmapPart = true;

void AdviseHugePages([[maybe_unused]] void* pages, [[maybe_unused]] uint64_t bytes)
{
#ifdef MADV_HUGEPAGE
    madvise(pages, bytes, MADV_HUGEPAGE); // advice: a refusal changes nothing
#endif
}

bool GiveBackPages(void* pages, uint64_t bytes)
{
    return madvise(pages, bytes, MADV_DONTNEED) == 0;
}

void MarkPagesFree([[maybe_unused]] void* pages, [[maybe_unused]] uint64_t bytes)
{
#ifdef MADV_FREE
    // Unlike GiveBackPages, the old contents may linger until memory runs short, so callers can
    // count on neither them nor zeros.
    madvise(pages, bytes, MADV_FREE);
#endif
}

FileKind KindOf(const std::string& path)
{
    struct stat status {};
    // stat follows symbolic links: a link to a folder is a Folder, a dangling one Missing.
    if (stat(path.c_str(), &status) != 0)
        return FileKind::Missing;
    return S_ISDIR(status.st_mode) ? FileKind::Folder : S_ISREG(status.st_mode) ? FileKind::Regular : FileKind::Other;
}

#endif

} // namespace tgahost::system
