// FilterLibrary.cpp - dlopen and dlsym for the filter's three entry points.
#include "FilterLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef TGATOOL_FILTER_SONAME
// The build may define this name and the folder below; these values apply only when it does not.
#define TGATOOL_FILTER_SONAME "libtgafilter.so.1"
#endif
#ifndef TGATOOL_BIN_TO_LIB
#define TGATOOL_BIN_TO_LIB "../lib"
#endif

namespace tgatool {

namespace {

// dlsym answers an object pointer; the entry points are functions of a known type.
template <typename Function>
bool Resolve(void* handle, const char* name, Function& function)
{
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
        return false;
    // The copy below moves the bits of one pointer into another, so both must have the same size.
    static_assert(sizeof(Function) == sizeof(symbol));
    std::memcpy(&function, &symbol, sizeof function);
    return true;
}

// Follows Linux's link to the running program; the path is empty when the link cannot be read.
std::filesystem::path ExecutableFolder()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

} // namespace

// The stored entry points lie inside the library, so they must not be called once this object is
// gone.
FilterLibrary::~FilterLibrary()
{
    if (handle_ != nullptr)
        dlclose(handle_);
}

// Works on local variables until all three entry points are found; a failed Open therefore leaves
// a library opened earlier in use.
bool FilterLibrary::Open(const std::string& path, std::string& error)
{
    // A bare name would send dlopen through the system's search path; the tool means a file.
    const std::string target = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the filter's symbols from serving libraries loaded afterwards.
    void* handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* reason = dlerror();
        error = std::string("cannot load the filter: ") + (reason != nullptr ? reason : "unknown reason");
        return false;
    }
    int32_t (*info)(FilterInfoRequest*) = nullptr;
    int32_t (*load)(FilterLoadRequest*) = nullptr;
    int32_t (*save)(FilterSaveRequest*) = nullptr;
    const char* missing = !Resolve(handle, "fltInfo", info)   ? "fltInfo"
                          : !Resolve(handle, "fltLoad", load) ? "fltLoad"
                          : !Resolve(handle, "fltSave", save) ? "fltSave"
                                                              : nullptr;
    if (missing != nullptr) {
        dlclose(handle);
        error = std::string("not a filter library: it has no entry point ") + missing;
        return false;
    }
    // Only now is the former library given up.
    if (handle_ != nullptr)
        dlclose(handle_);
    handle_ = handle;
    path_ = path;
    info_ = info;
    load_ = load;
    save_ = save;
    return true;
}

std::string FilterLibrary::DefaultPath()
{
    const auto folder = ExecutableFolder();
    const std::filesystem::path candidates[] = {
        folder / TGATOOL_FILTER_SONAME,
        folder / "libtgafilter.so",
        folder / TGATOOL_BIN_TO_LIB / TGATOOL_FILTER_SONAME,
        folder / TGATOOL_BIN_TO_LIB / "libtgafilter.so",
    };
    // The program's own folder goes before the library folder, and the versioned name before the
    // plain one.
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate.lexically_normal().string();
    }
    // With no candidate present the first is still returned, so Open has a path to fail on and
    // report.
    return (folder / TGATOOL_FILTER_SONAME).string();
}

} // namespace tgatool
