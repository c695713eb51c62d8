#pragma once
#include <string>
#include <vector>

// File-system operations whose implementation differs between platforms. Paths are used
// as given (relative to the working directory unless absolute); nothing is joined here.
class PlatInd {
public:
    // Creates one directory level (mode 0777 less the umask). 0 on success, -1 otherwise
    // (parent missing, already there); the reason is left in errno.
    static int makedir(std::string path);
    // True when `path` can be opened for reading.
    static bool fexist(std::string path);
    // What `path` names, found without opening it: opening a named pipe waits for a writer.
    // `missing` when the system cannot find it, with the reason left in errno (ENOENT where
    // nothing has the name).
    enum class PathKind { missing, regularFile, directory, other };
    static PathKind pathKind(std::string path);
    // Bytes of the machine's physical memory; infinity where the system does not say.
    static double physicalMemory();
    // Bytes of memory this process may fill: the physical memory, or less where the control
    // groups it runs in (a container's memory limit, cgroup v1 or v2) allow less. `root` is
    // put before the system paths read (/proc/self/cgroup, /sys/fs/cgroup/...): empty for
    // this system.
    static double usableMemory(const std::string& root = "");
    // Bytes of memory this process holds now (its resident set: its code, libraries and data
    // in memory); 0 where the system does not say.
    static double residentMemory();
    // The id of the running process, unique among the processes running at the same time.
    static long processId();
    // True when standard input is a terminal, where a user can answer.
    static bool inputIsTerminal();
    // False only when the system says that no process has this id; true when one has, or
    // when that cannot be told (the Windows build).
    static bool processExists(long id);
    // True when every process of the system is visible to this one, so that an id that no
    // process has here is no process's: not so in a child PID namespace (a container), which
    // sees only its own processes, nor where that cannot be told.
    static bool seesEveryProcess();
    // Opens the existing directory `path` and locks it for this holder alone without waiting.
    // A directory cannot be removed while it holds anything, unlike a lock file beside the
    // work. Returns a handle that holds the lock until unlockFolder or the end of the
    // process; -1 when another holder has the lock, -2 when the directory cannot be opened
    // or locked (the reason is left in errno).
    static int lockFolder(std::string path);
    static void unlockFolder(int handle);
    // Whether the directory locked through `handle` is still the one that `path` names: it
    // may have been removed while empty, and another made in its place.
    static bool lockedFolderIsAt(int handle, std::string path);
    // The path that the directory held through `handle` has now, wherever it has been moved
    // (with " (deleted)" after it once removed); empty where the system does not say.
    static std::string heldFolderPath(int handle);
    // Opens the existing directory `path` for the names in it alone (a directory that can be
    // written but not listed included). A descriptor, or -1 (the reason is left in errno).
    static int openFolderForNames(std::string path);
    // Opens the regular file `name` in the directory `folder` (a descriptor of it), not through
    // a link, for reading, or for reading and writing when `write` is set; the file is made when
    // it is missing and `create` is set. A descriptor, or -1 (the reason is left in errno: ELOOP
    // for a symbolic link, EISDIR for a folder, ENXIO for a named pipe, a socket or a device).
    // No open waits: a named pipe planted under the name fails at once.
    static int openRegularFileIn(int folder, std::string name, bool write, bool create);
    // Opens the file `name` in the directory `folder` (a descriptor of it), not through a link,
    // and locks it for this holder alone without waiting. The file is made when it is missing
    // and `create` is set. Returns a handle as lockFolder does: -1 when another holder has the
    // lock, -2 when the file cannot be made, opened or locked (the reason is left in errno:
    // EISDIR for a folder under the name, ENXIO for a named pipe, a socket or a device). No
    // open waits: a named pipe planted under the name fails at once.
    static int lockFileIn(int folder, std::string name, bool create);
    // Whether `name` in `folder` is still the file locked through `handle`.
    static bool lockedFileIsAt(int handle, int folder, std::string name);
    // Appends the names in the directory open as `folder` (any descriptor of it: it is opened
    // again for listing), "." and ".." excluded, in the order the system lists them. 0 after
    // listing, -1 when it cannot be listed (one that may be written but not read, among
    // others; the reason is left in errno).
    static int namesIn(int folder, std::vector<std::string>& names);
    // Opens the directory `name` in the directory `folder` for listing, not through a link.
    // A descriptor, or -1 (the reason is left in errno).
    static int openFolderIn(int folder, std::string name);
    // Appends the names of the sub-directories of `dir` ("." and ".." excluded, in the
    // order the system lists them) to `files`. 0 after listing, -1 when `dir` cannot be opened.
    static int getDirList(std::string dir, std::vector<std::string>& files);
    static int getdirlinux(std::string dir, std::vector<std::string>& files);
};
