// Library.cpp - the filter library, opened at run time from beside this library (or a path),
// and its three entry points resolved by name.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <new>

#include "HostInternal.h"

#ifndef TGA_HOST_FILTER_SONAME
#define TGA_HOST_FILTER_SONAME "libtgafilter.so.1"
#endif

namespace tgahost {

namespace {

// dlsym answers an object pointer; the entry points are functions of a known type.
template <typename Function>
bool Resolve(void* library, const char* name, Function& function)
{
    void* symbol = dlsym(library, name);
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
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&TgaHostOpen), &where) == 0 || where.dli_fname == nullptr)
        return {};
    std::error_code ignored;
    return std::filesystem::canonical(where.dli_fname, ignored).parent_path();
}

std::string DefaultFilterPath()
{
    const std::filesystem::path folder = OwnFolder();
    for (const char* name : {TGA_HOST_FILTER_SONAME, "libtgafilter.so"}) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(folder / name, ignored))
            return (folder / name).string();
    }
    return (folder / TGA_HOST_FILTER_SONAME).string();
}

} // namespace

} // namespace tgahost

using namespace tgahost;

extern "C" {

TgaHost* TgaHostOpen(const char* filterPath, TgaHostError* error)
{
    try {
        const std::string path = filterPath != nullptr ? filterPath : DefaultFilterPath();
        // A bare name would send dlopen through the system's search path; a host means a file.
        const std::string target = path.find('/') == std::string::npos ? "./" + path : path;
        void* library = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = dlerror();
            Report(Failure::Because(TGA_HOST_ERROR_LIBRARY, std::string("cannot load the filter: ") +
                                                                (reason != nullptr ? reason : "unknown reason")),
                   error);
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
        dlclose(host->library);
    delete host;
}

const char* TgaHostFilterPath(const TgaHost* host)
{
    return host != nullptr ? host->path.c_str() : "";
}

} // extern "C"
