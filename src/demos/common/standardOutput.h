#pragma once
// The last step of every program: its results are the lines it printed, so a standard output
// that could not be written (a full disk, a file system gone read-only) is a failed run, not
// a complete one, even when everything else went well.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace demos {

// Flushes standard output. When that fails, or an earlier write to it failed, reports on
// standard error that program `name`'s output is lost and returns `failureStatus` (or
// `status` when the program already failed); otherwise returns `status`.
inline int finishStandardOutput(const std::string& name, int status, int failureStatus = 1) {
    std::cout.flush();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    if (flushed && !std::ferror(stdout) && std::cout.good()) return status;
    std::cerr << name << ": standard output could not be written";
    if (!flushed && reason != 0) std::cerr << " (" << std::strerror(reason) << ")";
    std::cerr << "; what the run printed is lost" << std::endl;
    return status != 0 ? status : failureStatus;
}

}  // namespace demos
