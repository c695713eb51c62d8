#pragma once
// The library's one way to raise an explicit error: a cv::Exception with code -1
// (cv::Error::StsBackTrace) that carries the message, the function name, the source file and
// the line. Failed preconditions keep OpenCV's CV_Assert (code -215, the expression).
//
//   DT_RAISE("no sequences to score");
//   DT_RAISE_FOR("runEM", "runEM: no videos");
//   DT_CHECK_GE("tau", tau, 1);        // "tau = 0, must be >= 1"
//
// The function named is the one that detected the error; a check made on behalf of another
// routine (a public entry point, say) names that routine with DT_RAISE_FOR.
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

[[noreturn]] void raiseError(const std::string& message, const char* func, const char* file, int line);

// The message as given, also when it holds line breaks (OpenCV's error function would quote
// such a message line by line in err).
[[noreturn]] void raiseVerbatim(const std::string& message, const char* func, const char* file, int line);

// Raises `e` again with `message` as its text, keeping its code, function, file and line: for
// callers that add context, such as the file being read, to an error raised further down.
[[noreturn]] void raiseAgain(const cv::Exception& e, const std::string& message);

// "what = value, must be <relation> bound"
template <class V, class B>
std::string boundMessage(const char* what, const V& value, const char* relation, const B& bound) {
    std::ostringstream s;
    s << what << " = " << value << ", must be " << relation << " " << bound;
    return s.str();
}

#define DT_RAISE(message) ::raiseError((message), CV_Func, __FILE__, __LINE__)
#define DT_RAISE_FOR(func, message) ::raiseError((message), (func), __FILE__, __LINE__)

#define DT_CHECK_BOUND_(what, value, op, relation, bound)                                         \
    do {                                                                                          \
        const auto& dtCheckValue_ = (value);                                                      \
        const auto& dtCheckBound_ = (bound);                                                      \
        if (!(dtCheckValue_ op dtCheckBound_))                                                    \
            ::raiseError(::boundMessage((what), dtCheckValue_, relation, dtCheckBound_), CV_Func, \
                         __FILE__, __LINE__);                                                     \
    } while (0)

#define DT_CHECK_GE(what, value, bound) DT_CHECK_BOUND_(what, value, >=, ">=", bound)
#define DT_CHECK_GT(what, value, bound) DT_CHECK_BOUND_(what, value, >, ">", bound)
#define DT_CHECK_LE(what, value, bound) DT_CHECK_BOUND_(what, value, <=, "<=", bound)
#define DT_CHECK_LT(what, value, bound) DT_CHECK_BOUND_(what, value, <, "<", bound)
#define DT_CHECK_EQ(what, value, bound) DT_CHECK_BOUND_(what, value, ==, "=", bound)
