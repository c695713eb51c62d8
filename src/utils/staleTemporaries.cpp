/*
 * Removes temporaries whose writer process has ended. processIdBetween reads a process id from a
 * file name, and the descriptor form lists the folder, asks writerOf for each name's id, and
 * unlinks each regular file whose process no longer exists. The path form only opens the folder
 * and hands the descriptor on.
 */
#include "utils/staleTemporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "platInd/platInd.h"

long processIdBetween(const std::string& name, const std::string& before, const std::string& after) {
    if (name.size() <= before.size() + after.size() || name.compare(0, before.size(), before) != 0 ||
        name.compare(name.size() - after.size(), after.size(), after) != 0)
        return -1;
    const std::string digits = name.substr(before.size(), name.size() - before.size() - after.size());
    // Ten digits hold every process id there is.
    if (digits.size() > 10 || digits[0] == '0') return -1;
    long id = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        id = id * 10 + (c - '0');
    }
    return id <= std::numeric_limits<int>::max() ? id : -1;
}

void removeTemporariesOfEndedProcesses(const std::string& folder,
                                       const std::function<long(const std::string& name)>& writerOf,
                                       TemporaryWriters writers) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    removeTemporariesOfEndedProcesses(fd, writerOf, writers);
    close(fd);
}

void removeTemporariesOfEndedProcesses(int folder, const std::function<long(const std::string& name)>& writerOf,
                                       TemporaryWriters writers) {
    if (writers == TemporaryWriters::anyProcess && !PlatInd::seesEveryProcess()) return;
    std::vector<std::string> names;
    PlatInd::namesIn(folder, names);
    for (const std::string& name : names) {
        const long writer = writerOf(name);
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link report itself, so S_ISREG skips it rather than its
        // target.
        if (writer < 0 || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!PlatInd::processExists(writer)) unlinkat(folder, name.c_str(), 0);
    }
}
