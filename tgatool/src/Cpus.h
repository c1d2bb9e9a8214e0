// Cpus.h - how many CPUs the tool may keep busy: those its affinity lets it run on, within the
// CPU quota of its cgroup (v2) where one is set, as a container or a systemd unit sets it.
#pragma once

#include <filesystem>
#include <string>

namespace tgatool {

// The CPUs the process may use, at least 1.
unsigned UsableCpus();

// The CPUs a cgroup v2 cpu.max text grants: its quota over its period ("150000 100000"), rounded
// up; 0 for no quota ("max 100000") or a text that is not one.
unsigned CpusOfQuota(const std::string& cpuMax);

// The least quota along the path from the cgroup `path` (as /proc/self/cgroup names it) up to
// the root of the hierarchy mounted at `mount`: a parent's quota binds its children too. 0 when
// none is set.
unsigned CgroupQuotaCpus(const std::filesystem::path& mount, const std::string& path);

} // namespace tgatool
