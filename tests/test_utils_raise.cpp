// The error helper: code -1, the caller's function, file and line.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>

#include "utils/raise.h"

namespace {

int raisingLine = 0;

void raisesPlain() {
    raisingLine = __LINE__ + 1;
    DT_RAISE("no sequences to score");
}

void raisesForEntryPoint() {
    raisingLine = __LINE__ + 1;
    DT_RAISE_FOR("runEM", "runEM: no videos");
}

cv::Exception caught(void (*f)()) {
    try {
        f();
    } catch (const cv::Exception& e) {
        return e;
    }
    ADD_FAILURE() << "nothing raised";
    return cv::Exception();
}

}  // namespace

TEST(Raise, KeepsCodeMessageFunctionFileAndLine) {
    const cv::Exception e = caught(raisesPlain);
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.err, "no sequences to score");
    EXPECT_NE(e.func.find("raisesPlain"), std::string::npos) << e.func;
    EXPECT_NE(e.file.find("test_utils_raise.cpp"), std::string::npos) << e.file;
    EXPECT_EQ(e.line, raisingLine);
}

// A check made on behalf of an entry point names that routine, and its own file and line.
TEST(Raise, ForNamesTheGivenFunction) {
    const cv::Exception e = caught(raisesForEntryPoint);
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.err, "runEM: no videos");
    EXPECT_EQ(e.func, "runEM");
    EXPECT_NE(e.file.find("test_utils_raise.cpp"), std::string::npos) << e.file;
    EXPECT_EQ(e.line, raisingLine);
}

TEST(Raise, VerbatimKeepsLineBreaks) {
    try {
        raiseVerbatim("X not symmetric!\n", "eigc", "eigc.cpp", 7);
        FAIL();
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_EQ(e.err, "X not symmetric!\n");
        EXPECT_EQ(e.func, "eigc");
    }
}

TEST(Raise, AgainKeepsTheOriginalCodeFunctionFileAndLine) {
    // An assertion deep down stays an assertion when a caller adds the file it was reading.
    try {
        try {
            CV_Assert(1 + 1 == 3);
        } catch (const cv::Exception& inner) {
            raiseAgain(inner, "data.bin: " + inner.err);
        }
        FAIL() << "nothing raised";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, "data.bin: 1 + 1 == 3");
        EXPECT_NE(e.func.find("TestBody"), std::string::npos) << e.func;
        EXPECT_NE(e.file.find("test_utils_raise.cpp"), std::string::npos) << e.file;
        EXPECT_GT(e.line, 0);
    }
}
