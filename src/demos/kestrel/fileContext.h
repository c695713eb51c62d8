#pragma once
#include <string>

#include <opencv2/core.hpp>

#include "utils/raise.h"

// Runs `read`; an error raised inside it is raised again with `path` in front of its
// message, so that a failed run says which file it could not read.
template <class F>
void withFileContext(const std::string& path, F&& read) {
    try {
        read();
    } catch (const cv::Exception& e) {
        if (e.err.find(path) != std::string::npos) throw;  // already names it
        raiseAgain(e, path + ": " + e.err);
    }
}
