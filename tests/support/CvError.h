#pragma once
#include <opencv2/core.hpp>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace dttest {

// Runs fn and checks that it raised OpenCV's error with the given code and message
// (e.err: the fixed text, or the asserted expression for code -215).
inline ::testing::AssertionResult raisesCvError(const std::function<void()>& fn, int code,
                                                const std::string& message) {
    try {
        fn();
    } catch (const cv::Exception& e) {
        if (e.code == code && e.err == message) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "raised code " << e.code << " \"" << e.err << "\", expected code " << code
               << " \"" << message << "\"";
    }
    return ::testing::AssertionFailure() << "nothing raised, expected \"" << message << "\"";
}

}  // namespace dttest
