/*
 * Errors are thrown through cv::Error, or directly in raiseVerbatim, which then overwrites err
 * with the message as given. raiseAgain keeps the caught exception's code and location but gives
 * it a new message.
 */
#include "utils/raise.h"

#include <opencv2/core.hpp>

void raiseError(const std::string& message, const char* func, const char* file, int line) {
    cv::error(cv::Error::StsBackTrace, message, func, file, line);
    // cv::error does not return; this keeps [[noreturn]] honest should it ever change.
    throw cv::Exception(cv::Error::StsBackTrace, message, func, file, line);
}

void raiseAgain(const cv::Exception& e, const std::string& message) {
    cv::error(e.code, message, e.func.c_str(), e.file.c_str(), e.line);
    throw cv::Exception(e.code, message, e.func, e.file, e.line);
}

void raiseVerbatim(const std::string& message, const char* func, const char* file, int line) {
    cv::Exception e(cv::Error::StsBackTrace, message, func, file, line);
    e.err = message;
    throw e;
}
