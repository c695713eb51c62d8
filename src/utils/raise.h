#pragma once
// The library's one way to raise an explicit error: a cv::Exception with code -1
// (cv::Error::StsBackTrace) that carries the message, the function name, the source file and
// the line. Failed preconditions keep OpenCV's CV_Assert (code -215, the expression).
//
//   DT_RAISE("no sequences to score");
//   DT_RAISE_FOR("runEM", "runEM: no videos");
//
// The function named is the one that detected the error; a check made on behalf of another
// routine (a public entry point, say) names that routine with DT_RAISE_FOR.
#include <string>

#include <opencv2/core.hpp>

[[noreturn]] void raiseError(const std::string& message, const char* func, const char* file, int line);

// The message as given, also when it holds line breaks (OpenCV's error function would quote
// such a message line by line in err).
[[noreturn]] void raiseVerbatim(const std::string& message, const char* func, const char* file, int line);

// Raises `e` again with `message` as its text, keeping its code, function, file and line: for
// callers that add context, such as the file being read, to an error raised further down.
[[noreturn]] void raiseAgain(const cv::Exception& e, const std::string& message);

#define DT_RAISE(message) ::raiseError((message), CV_Func, __FILE__, __LINE__)
#define DT_RAISE_FOR(func, message) ::raiseError((message), (func), __FILE__, __LINE__)
