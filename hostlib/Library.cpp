// Library.cpp - the filter library, opened at run time from beside this library (or a path),
// and its three entry points resolved by name.
#include <cstring>
#include <filesystem>
#include <new>

#include "HostInternal.h"
#include "System.h"

#ifndef TGA_HOST_FILTER_SONAME
#define TGA_HOST_FILTER_SONAME "libtgafilter.so.1"
#endif

namespace tgahost {

namespace {

// The system answers an object pointer; the entry points are functions of a known type.
template <typename Function>
bool Resolve(void* library, const char* name, Function& function)
{
    void* symbol = system::LibrarySymbol(library, name);
    if (symbol == nullptr)
        return false;
    static_assert(sizeof(Function) == sizeof(symbol));
    std::memcpy(&function, &symbol, sizeof function);
    return true;
}

// The folder this library was loaded from: an installation and the build tree both keep the
// filter beside it.
std::filesystem::path OwnFolder()
{
    return system::FolderOf(reinterpret_cast<const void*>(&TgaHostOpen));
}

std::string DefaultFilterPath()
{
    const std::filesystem::path folder = OwnFolder();
    for (const char* name : {TGA_HOST_FILTER_SONAME, "libtgafilter.so"}) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(folder / name, ignored))
            return system::Utf8(folder / name);
    }
    return system::Utf8(folder / TGA_HOST_FILTER_SONAME);
}

} // namespace

} // namespace tgahost

using namespace tgahost;

extern "C" {

TgaHost* TgaHostOpen(const char* filterPath, TgaHostError* error)
{
    try {
        const std::string path = filterPath != nullptr ? filterPath : DefaultFilterPath();
        // A bare name would send the loader through the system's search path; a host means a file.
        const std::string target = system::HasFolder(path) ? path : "./" + path;
        std::string reason;
        void* library = system::OpenLibrary(target, reason);
        if (library == nullptr) {
            Report(Failure::Because(TGA_HOST_ERROR_LIBRARY, "cannot load the filter: " + reason), error);
            return nullptr;
        }
        auto* host = new TgaHost;
        host->library = library;
        host->path = path;
        const char* missing = !Resolve(library, "fltInfo", host->info)   ? "fltInfo"
                              : !Resolve(library, "fltLoad", host->load) ? "fltLoad"
                              : !Resolve(library, "fltSave", host->save) ? "fltSave"
                                                                         : nullptr;
        if (missing != nullptr) {
            TgaHostClose(host);
            Report(Failure::Because(TGA_HOST_ERROR_LIBRARY,
                                    std::string("not a filter library: it has no entry point ") + missing),
                   error);
            return nullptr;
        }
        Report({}, error);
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
    auto* host = new (std::nothrow) TgaHost;
    if (host == nullptr) {
        Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
        return nullptr;
    }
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
    if (host->library != nullptr)
        system::CloseLibrary(host->library);
    delete host;
}

const char* TgaHostFilterPath(const TgaHost* host)
{
    return host != nullptr ? host->path.c_str() : "";
}

} // extern "C"
