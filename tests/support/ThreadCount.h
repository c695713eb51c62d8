#pragma once
#include <opencv2/core/utility.hpp>

namespace dttest {

// Sets OpenCV's thread count until the end of a scope.
class ThreadCount {
public:
    explicit ThreadCount(int n) : saved_(cv::getNumThreads()) { cv::setNumThreads(n); }
    ~ThreadCount() { cv::setNumThreads(saved_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int saved_;
};

}  // namespace dttest
