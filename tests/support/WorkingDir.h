#pragma once
// The programs' stages read and write paths relative to the working directory; tests that
// call a stage make a folder of their tree the working directory for a while.
#include <filesystem>
#include <functional>
#include <string>

#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"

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

// Runs a stage from the folder `dir` with its progress lines captured; returns the message
// of the OpenCV error that stops it, "" when it completes.
inline std::string stageErrorIn(const std::string& dir, const std::function<void()>& stage) {
    WorkingDir cwd(dir);
    StdoutCapture out;
    return raisedMessage(stage);
}

}  // namespace dttest
