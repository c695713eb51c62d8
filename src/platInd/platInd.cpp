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
#include <share.h>
#include <sys/locking.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
long PlatInd::processId() { return _getpid(); }
bool PlatInd::inputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
#else
long PlatInd::processId() { return static_cast<long>(getpid()); }
bool PlatInd::inputIsTerminal() { return isatty(STDIN_FILENO) != 0; }
#endif

#ifdef _WIN32
int PlatInd::lockFile(std::string path) {
    int fd = -1;
    if (_sopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
        return -2;
    if (_locking(fd, _LK_NBLCK, 1) != 0) {
        const int busy = errno == EACCES;
        _close(fd);
        return busy ? -1 : -2;
    }
    return fd;
}

void PlatInd::unlockFile(int handle) { _close(handle); }
#else
int PlatInd::lockFile(std::string path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -2;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return reason == EWOULDBLOCK ? -1 : -2;
    }
    return fd;
}

// Closing the last descriptor of the open file releases its lock.
void PlatInd::unlockFile(int handle) { close(handle); }
#endif

#ifndef _WIN32  // the Windows build has no directory listing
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
