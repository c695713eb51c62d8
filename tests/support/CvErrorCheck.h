#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <opencv2/core.hpp>
#include <string>

namespace dttest {

// Runs `f` and checks that it raises an OpenCV error with this code and message (e.err,
// for an assertion the asserted expression).
::testing::AssertionResult raisesCvError(const std::function<void()>& f, int code, const std::string& err);

}  // namespace dttest

#define EXPECT_CV_ERROR(stmt, code, err) EXPECT_TRUE(::dttest::raisesCvError([&] { stmt; }, code, err))
