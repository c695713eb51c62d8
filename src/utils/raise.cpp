#include "utils/raise.h"

#include <opencv2/core.hpp>

void raiseError(const std::string& message, const char* func, const char* file, int line) {
    cv::error(cv::Error::StsBackTrace, message, func, file, line);
    // cv::error does not return; this keeps [[noreturn]] honest should it ever change.
    throw cv::Exception(cv::Error::StsBackTrace, message, func, file, line);
}

void raiseVerbatim(const std::string& message, const char* func, const char* file, int line) {
    cv::Exception e(cv::Error::StsBackTrace, message, func, file, line);
    e.err = message;
    throw e;
}
