#pragma once
// One check for raised OpenCV errors: the code, the message (e.err; for an assertion the
// asserted expression) and, when asked, the function. A failed check shows the error that
// was raised.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dttest {

// Accepts any code, for checks that leave the code open.
constexpr int kAnyCode = INT_MIN;

// What the message of a raised error must be: equal to a text (a plain string converts to
// that), contain every one of some texts (containing() alone: any message), or end with a
// text.
struct ErrText {
    enum Kind { Equal, Containing, EndingWith };
    Kind kind = Equal;
    std::vector<std::string> parts;

    ErrText(const std::string& whole) : parts{whole} {}
    ErrText(const char* whole) : parts{whole} {}
    ErrText(Kind k, std::vector<std::string> p) : kind(k), parts(std::move(p)) {}
};

template <class... Texts>
ErrText containing(const Texts&... parts) {
    return {ErrText::Containing, {std::string(parts)...}};
}
inline ErrText endingWith(const std::string& suffix) { return {ErrText::EndingWith, {suffix}}; }

// Runs `f` and checks that it raises a cv::Exception with this code (or any, kAnyCode), a
// message as `text` says and, unless `func` is empty, raised from function `func`.
::testing::AssertionResult raisesCvError(const std::function<void()>& f, int code, const ErrText& text,
                                         const std::string& func = "");

// Runs `f` and returns the message of the cv::Exception it raises, "" when it raises none,
// for checks that compare the message or take "" for success. A raised error of another code
// than `code` (unless kAnyCode) fails the test.
std::string raisedMessage(const std::function<void()>& f, int code = kAnyCode);

}  // namespace dttest

#define EXPECT_CV_ERROR(stmt, code, text) EXPECT_TRUE(::dttest::raisesCvError([&] { stmt; }, code, text))
