#include "platInd/platInd.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#endif

#ifdef _WIN32
// The Windows runtime's directory creation takes no permission mode.
int PlatInd::makedir(std::string path) { return _mkdir(path.c_str()); }
#else
int PlatInd::makedir(std::string path) { return mkdir(path.c_str(), 0777); }
#endif

bool PlatInd::fexist(std::string path) {
    std::ifstream in(path.c_str());
    return in.good();
}

PlatInd::PathKind PlatInd::pathKind(std::string path) {
#ifdef _WIN32
    struct _stat64 st;
    if (_stat64(path.c_str(), &st) != 0) return PathKind::missing;
    if (st.st_mode & _S_IFREG) return PathKind::regularFile;
    if (st.st_mode & _S_IFDIR) return PathKind::directory;
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return PathKind::missing;
    if (S_ISREG(st.st_mode)) return PathKind::regularFile;
    if (S_ISDIR(st.st_mode)) return PathKind::directory;
#endif
    return PathKind::other;
}

#ifdef _WIN32
// Not measured on Windows, where nothing is refused for its size.
double PlatInd::physicalMemory() { return std::numeric_limits<double>::infinity(); }
#else
double PlatInd::physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    // A system that does not say sets no limit.
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(pageSize);
}
#endif

#ifdef _WIN32
double PlatInd::residentMemory() { return 0; }
#else
double PlatInd::residentMemory() {
    // The second number of statm: the pages resident.
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (!(statm >> size >> resident) || pageSize <= 0) return 0;
    return resident * static_cast<double>(pageSize);
}
#endif

#ifdef _WIN32
long PlatInd::processId() { return _getpid(); }
bool PlatInd::inputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
#else
long PlatInd::processId() { return static_cast<long>(getpid()); }
bool PlatInd::inputIsTerminal() { return isatty(STDIN_FILENO) != 0; }
#endif

#ifdef _WIN32
// Processes are not looked up here: whatever names a process id is kept.
bool PlatInd::processExists(long) { return true; }
bool PlatInd::seesEveryProcess() { return false; }

// A directory opened with no sharing cannot be opened again, nor removed, until it is closed.
int PlatInd::lockFolder(std::string path) {
    const HANDLE dir = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        const bool busy = GetLastError() == ERROR_SHARING_VIOLATION;
        errno = busy ? EWOULDBLOCK : ENOENT;
        return busy ? -1 : -2;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dir), _O_RDONLY);
    if (fd < 0) {
        CloseHandle(dir);
        return -2;
    }
    return fd;
}

void PlatInd::unlockFolder(int handle) { _close(handle); }

// The open directory cannot be removed, so the path still names it.
bool PlatInd::lockedFolderIsAt(int, std::string) { return true; }

std::string PlatInd::heldFolderPath(int) { return ""; }

// A directory that cannot be opened is not written here: there is no other way in.
int PlatInd::openFolderForNames(std::string) {
    errno = ENOSYS;
    return -1;
}
int PlatInd::openRegularFileIn(int, std::string, bool, bool) {
    errno = ENOSYS;
    return -1;
}
int PlatInd::lockFileIn(int, std::string, bool) {
    errno = ENOSYS;
    return -2;
}
bool PlatInd::lockedFileIsAt(int, int, std::string) { return true; }
#else
bool PlatInd::processExists(long id) {
    if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return true;  // no single process's id
    // Signal 0 only asks whether the process could be signalled.
    return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

bool PlatInd::seesEveryProcess() {
    // The system's first PID namespace has this fixed inode number (the kernel's
    // PROC_PID_INIT_INO); every other one is a child, which sees only its own processes.
    const ino_t initialNamespace = 0xEFFFFFFCU;
    struct stat ns;
    return stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino == initialNamespace;
}

int PlatInd::lockFolder(std::string path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -2;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return reason == EWOULDBLOCK ? -1 : -2;
    }
    return fd;
}

// Closing the last descriptor of the open directory releases its lock.
void PlatInd::unlockFolder(int handle) { close(handle); }

bool PlatInd::lockedFolderIsAt(int handle, std::string path) {
    struct stat held, named;
    if (fstat(handle, &held) != 0 || stat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::string PlatInd::heldFolderPath(int handle) {
    // The system keeps the path of every open descriptor up to date as a link in /proc.
    std::vector<char> target(PATH_MAX + 1);
    const std::string link = "/proc/self/fd/" + std::to_string(handle);
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return "";
    return std::string(target.data(), static_cast<size_t>(length));
}

int PlatInd::openFolderForNames(std::string path) {
    return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int PlatInd::openRegularFileIn(int folder, std::string name, bool write, bool create) {
    // Whoever can write in the folder can put a named pipe under the name, whose open would
    // wait for a writer for ever: opened without waiting, and its kind checked before use.
    const int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    const int fd = openat(folder, name.c_str(), flags, 0666);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    // Regular files ignore the flag; it is cleared so that the descriptor is a plain one.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int PlatInd::lockFileIn(int folder, std::string name, bool create) {
    // A file removed (and perhaps made anew) between the open and the lock is not the lock:
    // opened again. Each round needs another removal by someone else, so a few suffice.
    for (int attempt = 0; attempt < 8; attempt++) {
        // Open for writing where it can be: a network file system emulates the lock with a
        // record lock, which needs that. A file of another user's that is not writable here
        // still locks on a local file system when open for reading.
        int fd = openRegularFileIn(folder, name, true, create);
        if (fd < 0 && errno == EACCES) fd = openRegularFileIn(folder, name, false, create);
        if (fd < 0) return -2;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            close(fd);
            errno = reason;
            return reason == EWOULDBLOCK ? -1 : -2;
        }
        if (lockedFileIsAt(fd, folder, name)) return fd;
        close(fd);
    }
    errno = EAGAIN;
    return -2;
}

bool PlatInd::lockedFileIsAt(int handle, int folder, std::string name) {
    struct stat held, named;
    if (fstat(handle, &held) != 0 || fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
#endif

#ifndef _WIN32  // the Windows build has no directory listing
int PlatInd::namesIn(int folder, std::vector<std::string>& names) {
    const int fd = openFolderIn(folder, ".");
    if (fd < 0) return -1;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    while (const dirent* entry = readdir(d))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(d);
    return 0;
}

int PlatInd::openFolderIn(int folder, std::string name) {
    return openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int PlatInd::getDirList(std::string dir, std::vector<std::string>& files) {
    return getdirlinux(dir, files);
}

int PlatInd::getdirlinux(std::string dir, std::vector<std::string>& files) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (const dirent* entry = readdir(d)) {
        if (entry->d_type != DT_DIR) continue;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        files.push_back(entry->d_name);
    }
    closedir(d);
    return 0;
}
#endif
