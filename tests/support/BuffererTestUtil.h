#pragma once
// Small helpers shared by the container tests: write or read a container in one call, and
// the end of the container's error messages.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <functional>
#include <string>

#include "bufferer/Bufferer.h"
#include "support/CvErrorCheck.h"
#include "support/RecordBytes.h"
#include "support/SameBits.h"

namespace dttest {

// Writes a container at `path` with `fill` and returns its bytes.
inline Bytes writeContainer(const std::string& path, const std::function<void(Bufferer&)>& fill) {
    Bufferer b(path, std::ios::out | std::ios::binary);
    fill(b);
    b.close();
    return readFileBytes(path);
}

inline void readContainer(const std::string& path, const std::function<void(Bufferer&)>& use) {
    Bufferer b(path, std::ios::in | std::ios::binary);
    use(b);
    b.close();
}

// How every message of the container ends: the file it was raised for.
inline std::string fileSuffix(const std::string& path) { return " (file " + path + ")"; }

// A message that names the file at `path` as the container's messages do.
inline ErrText namingFile(const std::string& path) { return endingWith(fileSuffix(path)); }

// Every proper prefix of `file`, written to `path`, must make `read` raise a cv::Exception
// that names the file.
inline void expectEveryTruncationRaises(const Bytes& file, const std::string& path,
                                        const std::function<void(Bufferer&)>& read) {
    for (size_t len = 0; len < file.size(); ++len) {
        writeFileBytes(path, file.substr(0, len));
        EXPECT_TRUE(raisesCvError([&] { readContainer(path, read); }, kAnyCode, namingFile(path))) << "length " << len;
    }
}

}  // namespace dttest
