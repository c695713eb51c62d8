#include "utils/staleTemporaries.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "platInd/platInd.h"

namespace fs = std::filesystem;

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
    if (writers == TemporaryWriters::anyProcess && !PlatInd::seesEveryProcess()) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const long writer = writerOf(it->path().filename().string());
        std::error_code kindError;
        if (writer < 0 || it->symlink_status(kindError).type() != fs::file_type::regular) continue;
        if (!PlatInd::processExists(writer)) {
            std::error_code removeError;
            fs::remove(it->path(), removeError);
        }
    }
}
