/*
 * Decides whether the last component of an output folder's path may be followed when it is a
 * symbolic link, and raises if it may not. A link is refused when it belongs to neither the
 * effective user nor root. The message names the owner as found in the account database.
 */
#include "utils/folderLink.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "utils/raise.h"

namespace {

// "user <name> (uid <n>)", or "uid <n>" for an id without an account.
std::string owner(uid_t uid) {
    // getpwuid_r stores the entry's strings in this buffer. When the lookup fails or finds no
    // account, the bare uid is used.
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    const std::string id = "uid " + std::to_string(static_cast<unsigned long>(uid));
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return id;
    return "user " + std::string(found->pw_name) + " (" + id + ")";
}

}  // namespace

std::string foreignFolderLink(const struct stat& link, const std::string& shown) {
    if (!S_ISLNK(link.st_mode) || link.st_uid == geteuid() || link.st_uid == 0) return "";
    return "the folder " + shown + " is a symbolic link of " + owner(link.st_uid) +
           ", who is neither the user running this program nor root: it is not followed; remove it, or make "
           "the link yourself";
}

void refuseForeignFolderLink(const std::string& folder) {
    const size_t end = folder.find_last_not_of('/');
    if (end == std::string::npos) return;  // "" or "/"
    struct stat link;
    // Trailing slashes were removed so that the status is the link's own and not its target's. A
    // path whose status cannot be read is not refused here.
    if (fstatat(AT_FDCWD, folder.substr(0, end + 1).c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string refused = foreignFolderLink(link, folder.substr(0, end + 1));
    if (!refused.empty()) DT_RAISE(refused);
}
