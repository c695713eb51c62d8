#pragma once
// How the experiment programs end on an error: the error's own message on standard error,
// without OpenCV's banner of version, source file and line, and a non-zero status. Their
// paths are relative to the working directory and lead to testdata/ from build/bin only, so
// when the program's data folder is not there the message adds where to run it from.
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

// Reports the error that ends program `name`, whose data folder is `root`, and returns the
// exit status.
inline int reportFailure(const std::string& name, const std::string& root, const std::exception& e) {
    std::cout.flush();
    std::cerr << name << ": " << errorMessage(e) << std::endl;
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        const std::string here = std::filesystem::current_path(ec).string();
        std::cerr << name << ": the data folder " << root << " is not found from the working directory " << here
                  << "; the programs run from build/bin" << std::endl;
    }
    return 1;
}

}  // namespace demos
