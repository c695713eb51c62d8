#pragma once
#include <gtest/gtest.h>

#include <string>

namespace dttest {

// Captures standard output from construction until text() is called (or the object is
// destroyed, also when an exception leaves the scope).
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (active_) testing::internal::GetCapturedStdout();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() {
        if (!active_) return text_;
        active_ = false;
        text_ = testing::internal::GetCapturedStdout();
        return text_;
    }

private:
    bool active_ = true;
    std::string text_;
};

}  // namespace dttest
