// CpusTest.cpp - the CPU quota of a cgroup v2 hierarchy, read from folders laid out as the
// kernel lays out /sys/fs/cgroup.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Cpus.h"

namespace tgatool {
namespace {

TEST(CpuQuota, QuotaOverPeriodRoundedUp)
{
    // Part of a CPU counts as a whole one: 150000 / 100000 is 1.5 and gives 2, 50000 / 100000
    // gives 1. 0 stands for no quota, and is also the answer to text that is no valid pair: a zero
    // period, a sign, trailing letters, a missing period, or a number too large for 64 bits.
    const std::pair<const char*, unsigned> cases[] = {
        {"100000 100000", 1}, {"150000 100000", 2}, {"50000 100000", 1}, {"400000 100000\n", 4},
        {"1000 1000", 1},     {"max 100000", 0},    {"0 100000", 0},     {"100000 0", 0},
        {"", 0},              {"-5 100000", 0},     {"12ab 100000", 0},  {"100000", 0},
        {"99999999999999999999 100000", 0},
    };
    for (const auto& [text, cpus] : cases)
        EXPECT_EQ(CpusOfQuota(text), cpus) << "'" << text << "'";
}

// Builds a small hierarchy for each test. The process id in the name keeps test processes running
// at once apart, and SetUp clears what an earlier run may have left.
class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::filesystem::temp_directory_path() / ("tgatool-cgroup-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "system.slice" / "job.service");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    // The folder must exist already, as a stream does not create it. A second call for the same
    // folder replaces its quota.
    void Quota(const std::string& folder, const std::string& text)
    {
        std::ofstream(root_ / folder / "cpu.max") << text << "\n";
    }
    std::filesystem::path root_;
};

TEST_F(CgroupTree, NoQuotaAnywhere)
{
    // "max" in one folder and no cpu.max in the others both count as no quota.
    Quota("system.slice", "max 100000");
    EXPECT_EQ(CgroupQuotaCpus(root_, "/system.slice/job.service"), 0u);
    EXPECT_EQ(CgroupQuotaCpus(root_, "/"), 0u);
}

TEST_F(CgroupTree, TheLeastQuotaOnThePathBinds)
{
    Quota("system.slice/job.service", "300000 100000");
    EXPECT_EQ(CgroupQuotaCpus(root_, "/system.slice/job.service"), 3u);
    // The parent's 1.5 CPUs, rounded up to 2, now bind tighter than the child's 3.
    Quota("system.slice", "150000 100000");
    EXPECT_EQ(CgroupQuotaCpus(root_, "/system.slice/job.service"), 2u);
    // A sibling's quota is not the process's.
    std::filesystem::create_directories(root_ / "other");
    Quota("other", "100000 100000");
    EXPECT_EQ(CgroupQuotaCpus(root_, "/system.slice/job.service"), 2u);
    // Nor is a child's.
    EXPECT_EQ(CgroupQuotaCpus(root_, "/system.slice"), 2u);
}

TEST_F(CgroupTree, APathOutsideTheHierarchyIsNotFollowed)
{
    // This quota lies just above the folder passed as the root, so climbing out through ".." could
    // find 1 CPU instead of 0.
    Quota("system.slice", "100000 100000");
    EXPECT_EQ(CgroupQuotaCpus(root_ / "system.slice" / "job.service", "/../../x"), 0u);
    EXPECT_EQ(CgroupQuotaCpus(root_, "/missing/folder"), 0u);
}

TEST(UsableCpus, AtLeastOne)
{
    // The count depends on the machine, so only its lower bound can be tested.
    EXPECT_GE(UsableCpus(), 1u);
}

} // namespace
} // namespace tgatool
