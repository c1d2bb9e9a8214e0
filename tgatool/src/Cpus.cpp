// Cpus.cpp - the CPUs of the affinity mask, and the cgroup v2 quota found through
// /proc/self/cgroup and /proc/self/mountinfo.
#include "Cpus.h"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tgatool {

namespace {

// The CPUs of the affinity mask; 0 when it cannot be read.
unsigned AffinityCpus()
{
    // A machine of more CPUs than a cpu_set_t holds needs a larger set.
    constexpr size_t kMostCpus = size_t{1} << 16;
    for (size_t cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr)
            return 0;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, size, set) == 0;
        const int error = errno;
        const unsigned count = read ? static_cast<unsigned>(CPU_COUNT_S(size, set)) : 0;
        CPU_FREE(set);
        if (read || error != EINVAL)
            return count;
    }
    return 0;
}

// The process's cgroup v2 path and the mount point (and root) of the v2 hierarchy; false when
// there is no v2 hierarchy.
bool FindCgroup(std::filesystem::path& mount, std::string& path)
{
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    bool found = false;
    while (std::getline(cgroups, line))
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
            found = true;
        }
    if (!found)
        return false;
    // mountinfo: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [FIELDS...] - TYPE SOURCE OPTIONS
    std::ifstream mounts("/proc/self/mountinfo");
    while (std::getline(mounts, line)) {
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        // A hierarchy mounted from below its root holds the process's cgroup relative to it.
        if (root != "/" && path.rfind(root, 0) == 0)
            path = path.substr(root.size());
        mount = point;
        return true;
    }
    return false;
}

} // namespace

unsigned CpusOfQuota(const std::string& cpuMax)
{
    std::istringstream fields(cpuMax);
    std::string quotaText;
    uint64_t period = 0;
    if (!(fields >> quotaText >> period) || period == 0 || quotaText.empty() ||
        quotaText.find_first_not_of("0123456789") != std::string::npos || quotaText.size() > 18)
        return 0;
    const uint64_t quota = std::stoull(quotaText);
    const uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus == 0 ? 0 : cpus > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(cpus);
}

unsigned CgroupQuotaCpus(const std::filesystem::path& mount, const std::string& path)
{
    // The root, then each cgroup down to the process's. A path that climbs above the root (a
    // process outside the cgroup namespace it looks from) is not followed.
    std::vector<std::filesystem::path> folders{mount};
    for (const std::filesystem::path& part : std::filesystem::path(path).relative_path()) {
        if (part == "..")
            break;
        if (!part.empty() && part != ".")
            folders.push_back(folders.back() / part);
    }
    unsigned least = 0;
    for (const std::filesystem::path& folder : folders) {
        std::ifstream file(folder / "cpu.max");
        std::string text;
        if (!file || !std::getline(file, text))
            continue;
        const unsigned cpus = CpusOfQuota(text);
        if (cpus != 0 && (least == 0 || cpus < least))
            least = cpus;
    }
    return least;
}

unsigned UsableCpus()
{
    unsigned cpus = AffinityCpus();
    if (cpus == 0)
        cpus = std::thread::hardware_concurrency();
    std::filesystem::path mount;
    std::string path;
    if (FindCgroup(mount, path)) {
        const unsigned quota = CgroupQuotaCpus(mount, path);
        if (quota != 0 && (cpus == 0 || quota < cpus))
            cpus = quota;
    }
    return cpus == 0 ? 1 : cpus;
}

} // namespace tgatool
