#pragma once
// The experiments write their results into fixed folders, stage after stage. A folder that
// cannot be made or written would be found only when its stage writes, after every earlier
// stage has learned its models, so each is tried once before anything is learned.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "platInd/platInd.h"
#include "utils/raise.h"
#include "utils/staleTemporaries.h"

namespace demos {

// Makes `folder` (its parent must exist; an existing folder is kept) and writes and removes
// a small file in it, named after the process so that two runs never share it. Raises,
// naming the folder and the system's reason, when either fails. The probes that killed runs
// left are removed first; a probe whose process still runs is that process's own.
inline void probeOutputFolder(const std::string& folder) {
    PlatInd::makedir(folder);
    removeTemporariesOfEndedProcesses(folder, [](const std::string& name) {
        return processIdBetween(name, ".write-test-", "");
    });
    const std::string probe = folder + "/.write-test-" + std::to_string(static_cast<long>(getpid()));
    const std::string failed = "cannot make or write the output folder " + folder + " (";
    std::FILE* out = std::fopen(probe.c_str(), "wb");
    if (!out) DT_RAISE(failed + std::strerror(errno) + ")");
    // A full disk may show only at the close, which writes what fputs buffered.
    const bool written = std::fputs("probe", out) >= 0;
    const int writeError = errno;
    const bool closed = std::fclose(out) == 0;
    const int reason = written ? errno : writeError;
    std::remove(probe.c_str());
    if (!written || !closed) DT_RAISE(failed + std::strerror(reason) + ")");
}

}  // namespace demos
