// FilterLibrary.h - the TGA filter, loaded at run time the way an imaging host loads it.
#pragma once

#include <string>

#include "TgaFilter.h"

namespace tgatool {

// The three entry points of a filter library opened with dlopen. The library stays loaded
// for the life of the object.
class FilterLibrary {
public:
    FilterLibrary() = default;
    FilterLibrary(const FilterLibrary&) = delete;
    FilterLibrary& operator=(const FilterLibrary&) = delete;
    ~FilterLibrary();

    // Opens `path` and resolves fltInfo, fltLoad and fltSave by name. False, with a message
    // in `error`, when the library cannot be opened or lacks one of them.
    bool Open(const std::string& path, std::string& error);

    // The library this tool is installed or built with: beside the executable, or in the
    // library folder that an installation puts next to the executable's folder.
    static std::string DefaultPath();

    const std::string& Path() const { return path_; }
    int32_t Info(FilterInfoRequest* request) const { return info_(request); }
    int32_t Load(FilterLoadRequest* request) const { return load_(request); }
    int32_t Save(FilterSaveRequest* request) const { return save_(request); }

private:
    void* handle_ = nullptr;
    std::string path_;
    int32_t (*info_)(FilterInfoRequest*) = nullptr;
    int32_t (*load_)(FilterLoadRequest*) = nullptr;
    int32_t (*save_)(FilterSaveRequest*) = nullptr;
};

} // namespace tgatool
