#pragma once
// How the programs end on an error: the error's own message on standard error, without
// OpenCV's banner of version, source file and line, and a non-zero status. Paths the programs
// fix themselves are relative to the working directory and lead to testdata/ from build/bin
// only, so when such a program's data folder is not there the message adds where to run it.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>

namespace demos {

// The text of an error: an OpenCV error's message; for a failed assertion, which is only
// the asserted expression, also the function it failed in.
inline std::string errorMessage(const std::exception& e) {
    const auto* cvErr = dynamic_cast<const cv::Exception*>(&e);
    if (!cvErr) return e.what();
    if (cvErr->code == cv::Error::StsAssert && !cvErr->func.empty())
        return "assertion failed in " + cvErr->func + ": " + cvErr->err;
    return cvErr->err;
}

// Reports `message`, the error that ends program `name`, and returns the exit status
// `status`. `dataFolder` is the folder the program's fixed paths lead into, or "" for a
// program whose paths come from its parameters.
inline int reportFailure(const std::string& name, const std::string& dataFolder, const std::string& message,
                         int status = 1) {
    std::cout.flush();
    std::cerr << name << ": " << message << std::endl;
    std::error_code ec;
    if (!dataFolder.empty() && !std::filesystem::is_directory(dataFolder, ec)) {
        const std::string here = std::filesystem::current_path(ec).string();
        std::cerr << name << ": the data folder " << dataFolder << " is not found from the working directory "
                  << here << "; the programs run from build/bin" << std::endl;
    }
    return status;
}

inline int reportFailure(const std::string& name, const std::string& dataFolder, const std::exception& e,
                         int status = 1) {
    return reportFailure(name, dataFolder, errorMessage(e), status);
}

}  // namespace demos
