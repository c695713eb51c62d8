// The memory a process may use: the machine's, or its control group's limit.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "platInd/platInd.h"

#ifdef _WIN32
double PlatInd::memoryLimit() { return physicalMemory(); }
#else
namespace {

// The control group of this process in the unified (v2) hierarchy, such as "/user.slice/x" or
// "/" inside a container; empty when the process is not in one.
std::string unifiedGroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return "";
}

// memory.max of the group folder `dir`: its bytes, or infinity for "max" or when it is not there
// (the root group has none).
double groupMaximum(const std::string& dir) {
    std::ifstream in(dir + "/memory.max");
    std::string value;
    if (!(in >> value) || value == "max") return std::numeric_limits<double>::infinity();
    char* end = nullptr;
    const double bytes = std::strtod(value.c_str(), &end);
    return end != value.c_str() && *end == '\0' && bytes >= 0 ? bytes : std::numeric_limits<double>::infinity();
}

}  // namespace

double PlatInd::memoryLimit() {
    double limit = physicalMemory();
    std::string group = unifiedGroup();
    if (group.empty() || group[0] != '/') return limit;
    // A group's limit holds for every group under it: the lowest on the way up counts.
    const std::string root = "/sys/fs/cgroup";
    while (true) {
        limit = std::min(limit, groupMaximum(root + group));
        if (group == "/" || group.empty()) break;
        const size_t slash = group.find_last_of('/');
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return limit;
}
#endif
