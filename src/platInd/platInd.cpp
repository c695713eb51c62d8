#include "platInd/platInd.h"

#include <fstream>

#ifdef _WIN32
#include <direct.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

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
