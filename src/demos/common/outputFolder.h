#pragma once
// The experiments write their results into fixed folders, stage after stage. A folder that
// cannot be made or written would be found only when its stage writes, after every earlier
// stage has learned its models, so each is tried once before anything is learned.
#include <string>

#include <unistd.h>

#include "platInd/platInd.h"
#include "utils/atomicFile.h"
#include "utils/folderLink.h"
#include "utils/raise.h"
#include "utils/staleTemporaries.h"

namespace demos {

// Makes `folder` (its parent must exist; an existing folder is kept) and writes and removes
// a small file in it, named after the process so that two runs never share it. Raises,
// naming the folder and the system's reason, when either fails, and when the folder is a
// symbolic link that is not followed (folderLink.h). The probes that killed runs left are
// removed first; a probe whose process still runs is that process's own. No lock holds these
// folders, so that is left undone where not every process can be seen.
inline void probeOutputFolder(const std::string& folder) {
    refuseForeignFolderLink(folder);
    PlatInd::makedir(folder);
    removeTemporariesOfEndedProcesses(folder, [](const std::string& name) {
        return processIdBetween(name, ".write-test-", "");
    }, TemporaryWriters::anyProcess);
    const std::string failed = probeFolder(folder, ".write-test-" + std::to_string(static_cast<long>(getpid())));
    if (!failed.empty()) DT_RAISE("cannot make or write the output folder " + folder + " (" + failed + ")");
}

}  // namespace demos
