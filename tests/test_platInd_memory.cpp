// The memory a process may fill: the machine's, or a control group's limit when lower.
#include "platInd/platInd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// A system seen from a folder: /proc/self/cgroup names the process's groups, and the group
// folders under /sys/fs/cgroup hold their limits (v2: memory.max, v1: memory.limit_in_bytes).
// The smallest limit along the group's path, and the machine's memory, hold.
TEST(PlatInd, UsableMemoryHonoursTheControlGroupLimits) {
    const double machine = PlatInd::physicalMemory();
    const double gib = 1024.0 * 1024.0 * 1024.0;
    const struct {
        const char* what;
        std::string cgroup;
        std::vector<std::pair<std::string, std::string>> files;  // under /sys/fs/cgroup
        double expected;
    } cases[] = {
        {"no control groups", "", {}, machine},
        {"v2 without a limit", "0::/box\n", {{"box/memory.max", "max\n"}}, machine},
        {"v2 limit", "0::/box\n", {{"box/memory.max", "1073741824\n"}}, gib},
        {"v2 limit of the group above", "0::/box/inner\n",
         {{"box/memory.max", "2147483648\n"}, {"box/inner/memory.max", "max\n"}}, 2 * gib},
        {"v2 inside a namespace: the group is the mount's root", "0::/\n", {{"memory.max", "1073741824\n"}}, gib},
        {"v1 unlimited", "4:memory:/box\n", {{"memory/box/memory.limit_in_bytes", "9223372036854771712\n"}},
         machine},
        {"v1 limit among other controllers", "3:cpu,cpuacct:/box\n5:blkio:/\n4:memory,hugetlb:/box\n",
         {{"memory/box/memory.limit_in_bytes", "1073741824\n"}, {"cpu/box/memory.max", "1\n"}}, gib},
        {"v1 group folder not mounted here: the mount's root holds", "4:memory:/elsewhere\n",
         {{"memory/memory.limit_in_bytes", "1073741824\n"}}, gib},
        {"a limit above the machine's memory", "0::/box\n", {{"box/memory.max", "1e30\n"}}, machine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dttest::TempDir root;
        if (!c.cgroup.empty()) writeFile(root.file("proc/self/cgroup"), c.cgroup);
        for (const auto& [file, text] : c.files) writeFile(root.file("sys/fs/cgroup/" + file), text);
        EXPECT_EQ(PlatInd::usableMemory(root.path()), std::min(c.expected, machine));
    }
    EXPECT_LE(PlatInd::usableMemory(), machine);
}
