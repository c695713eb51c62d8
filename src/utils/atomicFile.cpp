#include "utils/atomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platInd/platInd.h"
#include "utils/folderLink.h"
#include "utils/raise.h"

namespace {

// The reason of the last failed system call, as the system words it.
std::string reason() { return std::strerror(errno); }

[[noreturn]] void discardAndFail(const WriteFolder& folder, const std::string& tmp, const std::string& message) {
    unlinkat(folder.fd(), folder.at(tmp).c_str(), 0);
    DT_RAISE(message);
}

// What a name that is no folder holds, for messages.
std::string kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

// The folder that the link `name` of `folder` leads to, opened for names: followed when the
// link is one that may be (folderLink.h). The link is held while its owner is checked and its
// target read, so another link put in its place meanwhile is not the one followed. Raises
// saying what has the name when it is no link, or why the link is not followed.
int openThroughLink(const WriteFolder& folder, const std::string& name) {
    const std::string at = folder.at(name), shown = folder.shown(name);
    const int link = openat(folder.fd(), at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) DT_RAISE("cannot make or open the folder " + shown + ": " + reason());
    struct stat held;
    if (fstat(link, &held) != 0) {
        const std::string why = reason();
        close(link);
        DT_RAISE("cannot make or open the folder " + shown + ": " + why);
    }
    if (!S_ISLNK(held.st_mode)) {
        close(link);
        DT_RAISE("cannot make the folder " + shown + ": " + kindOf(held.st_mode) + " has that name");
    }
    const std::string refused = foreignFolderLink(held, shown);
    if (!refused.empty()) {
        close(link);
        DT_RAISE(refused);
    }
    std::string target(static_cast<size_t>(held.st_size) + 1, '\0');
    const ssize_t length = readlinkat(link, "", &target[0], target.size());
    const std::string why = reason();
    close(link);
    if (length < 0 || static_cast<size_t>(length) >= target.size())
        DT_RAISE("cannot read the symbolic link " + shown + ": " + (length < 0 ? why : "it changed while read"));
    target.resize(static_cast<size_t>(length));
    // A relative target leads from the folder that holds the link.
    const std::string from = target[0] == '/' ? "" : at.substr(0, at.rfind('/') + 1);
    const int fd = openat(folder.fd(), (from + target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) DT_RAISE("cannot open the folder " + shown + ", a symbolic link to " + target + ": " + reason());
    return fd;
}

}  // namespace

std::string temporaryPathFor(const std::string& path, TemporaryName name) {
    if (name == TemporaryName::perProcess)
        return path + "." + std::to_string(PlatInd::processId()) + ".tmp";
    return path + ".tmp";
}

std::FILE* openFreshFile(const WriteFolder& folder, const std::string& name) {
    // Whatever has the name is not this process's file: removed, not opened. A folder there
    // stays, and the open below then names it.
    const std::string at = folder.at(name);
    unlinkat(folder.fd(), at.c_str(), 0);
    const int fd = openat(folder.fd(), at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* out = fdopen(fd, "wb");
    if (!out) {
        const int why = errno;
        close(fd);
        unlinkat(folder.fd(), at.c_str(), 0);
        errno = why;
    }
    return out;
}

std::string replaceFile(const WriteFolder& folder, const std::string& from, const std::string& to) {
    // The rename replaces a link at `to` with the file; what the link leads to is not touched.
    if (renameat(folder.fd(), folder.at(from).c_str(), folder.fd(), folder.at(to).c_str()) != 0) return reason();
    return "";
}

WriteFolder subfolder(const WriteFolder& folder, const std::string& name) {
    const std::string at = folder.at(name);
    int fd = -1;
    if (mkdirat(folder.fd(), at.c_str(), 0777) == 0 || errno == EEXIST)
        fd = openat(folder.fd(), at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Something other than a folder has the name: a link to follow, or what the message names.
    if (fd < 0 && errno == ENOTDIR) fd = openThroughLink(folder, name);
    if (fd < 0) DT_RAISE("cannot make or open the folder " + folder.shown(name) + ": " + reason());
    WriteFolder made(fd, folder.shown(name) + "/");
    made.owned_ = std::shared_ptr<const int>(new int(fd), [](const int* owned) {
        close(*owned);
        delete owned;
    });
    return made;
}

void writeFileAtomically(const std::string& path, const std::string& bytes, TemporaryName name) {
    writeFileAtomically(WriteFolder(), path, bytes, name);
}

void writeFileAtomically(const WriteFolder& folder, const std::string& name, const std::string& bytes,
                         TemporaryName tmpName) {
    const std::string tmp = temporaryPathFor(name, tmpName);
    std::FILE* out = openFreshFile(folder, tmp);
    if (!out) DT_RAISE("cannot open " + folder.shown(tmp) + " for writing: " + reason());
    // The library buffers what fwrite takes: the system sees the bytes, and may refuse
    // them, only at the flush or at the close.
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fflush(out) != 0) {
        const std::string why = reason();
        std::fclose(out);
        discardAndFail(folder, tmp, "cannot write " + folder.shown(tmp) + ": " + why);
    }
    if (std::fclose(out) != 0) discardAndFail(folder, tmp, "cannot write " + folder.shown(tmp) + ": " + reason());
    const std::string failed = replaceFile(folder, tmp, name);
    if (!failed.empty())
        discardAndFail(folder, tmp, "cannot rename " + folder.shown(tmp) + " to " + folder.shown(name) + ": " + failed);
}

std::string probeFolder(const std::string& folder, const std::string& name) {
    const WriteFolder at;
    const std::string path = folder + "/" + name;
    std::FILE* out = openFreshFile(at, path);
    if (!out) return reason();
    // A full disk may show only at the close, which writes what fputs buffered.
    const bool written = std::fputs("probe", out) >= 0;
    const int writeError = errno;
    const bool closed = std::fclose(out) == 0;
    const int why = written ? errno : writeError;
    unlinkat(at.fd(), at.at(path).c_str(), 0);
    return written && closed ? "" : std::strerror(why);
}
