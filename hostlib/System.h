// System.h - the host library's calls into the operating system that differ between POSIX
// systems and Windows, one function a need, so that the files that use them read the same on
// both (System.cpp holds both sides). Kept apart from windows.h, whose macros clash with the
// filter's status names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tgahost::system {

// ---- The filter library, opened at run time

// Null with the system's reason when the library cannot be loaded.
void* OpenLibrary(const std::string& path, std::string& reason);
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);
// The folder of the library (or program) that holds `address`; empty when not known.
std::filesystem::path FolderOf(const void* address);
// Whether `path` names a file by a folder rather than leaving the system to search for it.
bool HasFolder(const std::string& path);

// ---- Pages for large pictures: zeroed, untouched until written

// Null when the system has no room.
void* MapPages(uint64_t bytes);
void UnmapPages(void* pages, uint64_t bytes);
// Whether the tail or head of a mapping can be given back alone (an aligned mapping is cut out
// of a larger one), and huge pages asked for where the system has them.
extern const bool kCanUnmapPart;
void AdviseHugePages(void* pages, uint64_t bytes);
// Pages handed back to the system, to come again zeroed at their next touch; false where the
// system cannot (the caller clears them itself).
bool GiveBackPages(void* pages, uint64_t bytes);
// Pages the system may take back while they are kept unused (they may come back zeroed).
void MarkPagesFree(void* pages, uint64_t bytes);

// ---- Files by their UTF-8 names

// A path in UTF-8, as the library's callers give and take them (Windows keeps paths in UTF-16).
inline std::string Utf8(const std::filesystem::path& path)
{
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

enum class FileKind { Missing, Regular, Folder, Other };
FileKind KindOf(const std::string& path);

#ifdef _WIN32
// What tells two names of one file apart from two files: the volume and the file's index.
bool IdentityOf(const std::string& path, uint64_t& volume, uint64_t& index);
bool IdentityOfDescriptor(int descriptor, uint64_t& volume, uint64_t& index);
// A new file, opened to write; -1 with errno (EEXIST when the name is taken).
int CreateNewFile(const std::string& path);
// 0 when the file may be written over, or errno.
int WhyNotWritable(const std::string& path);
bool RemoveFile(const std::string& path);
// `from` put in the place of `to` whole (replacing it unless `noClobber`); 0, or an errno for
// the failure with the system's words in `reason`.
int MoveIntoPlace(const std::string& from, const std::string& to, bool replaces, bool noClobber,
                  std::string& reason);
#endif

} // namespace tgahost::system
