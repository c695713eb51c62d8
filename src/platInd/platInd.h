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
    // Appends the names of the sub-directories of `dir` ("." and ".." excluded, in the
    // order the system lists them) to `files`. 0 after listing, -1 when `dir` cannot be opened.
    static int getDirList(std::string dir, std::vector<std::string>& files);
    static int getdirlinux(std::string dir, std::vector<std::string>& files);
};
