/*
 * Missing paths and regular files pass. A folder raises its own message, and any other kind falls
 * out of the switch to the last raise.
 */
#include "utils/regularFile.h"

#include "platInd/platInd.h"
#include "utils/raise.h"

void refuseUnlessRegularFile(const std::string& path) {
    switch (PlatInd::pathKind(path)) {
    case PlatInd::PathKind::missing:
    case PlatInd::PathKind::regularFile:
        return;
    case PlatInd::PathKind::directory:
        DT_RAISE(path + " is a folder, not a regular file");
    case PlatInd::PathKind::other:
        break;
    }
    DT_RAISE(path + " is not a regular file (a named pipe or a device)");
}
