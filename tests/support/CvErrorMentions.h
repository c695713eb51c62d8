#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace dttest {

// Runs `f` and checks that it raises an OpenCV error whose message holds every one of
// `parts` (for messages that name files, lines or values around a fixed text).
inline ::testing::AssertionResult raisesCvErrorMentioning(const std::function<void()>& f,
                                                          const std::vector<std::string>& parts) {
    try {
        f();
    } catch (const cv::Exception& e) {
        for (const std::string& p : parts)
            if (e.err.find(p) == std::string::npos)
                return ::testing::AssertionFailure() << "message \"" << e.err << "\" lacks \"" << p << "\"";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no error raised";
}

}  // namespace dttest
