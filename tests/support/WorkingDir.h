#pragma once
// The programs' stages read and write paths relative to the working directory; tests that
// call a stage make a folder of their tree the working directory for a while.
#include <filesystem>
#include <string>

namespace dttest {

// Makes `dir` the working directory until the object goes out of scope.
class WorkingDir {
public:
    explicit WorkingDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDir() { std::filesystem::current_path(saved_); }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace dttest
