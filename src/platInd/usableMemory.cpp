// The memory a process may fill. In a container the control group's memory limit is usually
// far below the machine's memory, and a process that passes it is killed without a message.
#include "platInd/platInd.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace {

const double kNoLimit = std::numeric_limits<double>::infinity();

// The limit written in the file at `path`: a byte count; "max" (no limit), a missing file or
// anything else that is not a positive number sets none.
double limitIn(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return kNoLimit;
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    return end != word.c_str() && v > 0 ? v : kNoLimit;
}

// The smallest limit in `file` of the control group `group` (a path such as "/a/b" under the
// hierarchy mounted at `mount`) and of every group above it: a group's limit holds for all
// the groups inside it.
double limitAlong(const std::string& mount, std::string group, const std::string& file) {
    double limit = kNoLimit;
    while (true) {
        while (!group.empty() && group.back() == '/') group.pop_back();
        limit = std::min(limit, limitIn(mount + group + "/" + file));
        if (group.empty()) return limit;
        group.erase(group.rfind('/'));
    }
}

}  // namespace

double PlatInd::usableMemory(const std::string& root) {
    double limit = physicalMemory();
#ifndef _WIN32
    // One line per hierarchy: "0::/path" for the unified one (cgroup v2), "N:a,b:/path" for a
    // v1 hierarchy, whose controllers are listed.
    std::ifstream groups(root + "/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string group = line.substr(second + 1);
        if (controllers == ",,")
            limit = std::min(limit, limitAlong(root + "/sys/fs/cgroup", group, "memory.max"));
        else if (controllers.find(",memory,") != std::string::npos)
            limit = std::min(limit, limitAlong(root + "/sys/fs/cgroup/memory", group, "memory.limit_in_bytes"));
    }
#endif
    return limit;
}
