/*
 * Tests the construction and printing of PatchOptions. The six-number constructor puts its xy
 * window and step into both x and y. Both dumps print y before x. Construction checks the window,
 * then the step, axis by axis. A normalisation value outside the enum is refused by name lookup
 * but written blank by the matlab dump.
 */
#include "video/PatchOptions.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/CvErrorCheck.h"

using dttest::raisesCvError;

TEST(PatchOptions, SquareFormAndOneLineForm) {
    PatchOptions opt(5, 5, 4, 4, PatchOptions::NORM_ZM, 0.0, 0);
    EXPECT_EQ(opt.win, cv::Point3i(5, 5, 5));
    EXPECT_EQ(opt.step, cv::Point3i(4, 4, 4));
    std::ostringstream out;
    out << opt;
    EXPECT_EQ(out.str(), "PatchOptions (win.yxz=5,5,5; step.yxz=4,4,4; normopt=zero-mean)");

    // The numbers 7,20,3,10 give win (7,7,20) and step (3,3,10); minvar and minvarf are stored as
    // given, negatives included.
    PatchOptions odd(7, 20, 3, 10, PatchOptions::NORM_ZMUV, -2.5, 9);
    EXPECT_EQ(odd.win, cv::Point3i(7, 7, 20));
    EXPECT_EQ(odd.step, cv::Point3i(3, 3, 10));
    EXPECT_EQ(odd.minvar, -2.5);
    EXPECT_EQ(odd.minvarf, 9);
}

TEST(PatchOptions, MatlabFormListsRowsFirst) {
    // The point (7,5,20) is x=7, y=5, z=20, so both dumps print 5,7,20; NORM_ZMUV prints as 2 in
    // the matlab form.
    PatchOptions opt(cv::Point3i(7, 5, 20), cv::Point3i(2, 3, 10), PatchOptions::NORM_ZMUV, 1.0,
                     0);
    std::ostringstream out;
    opt.dump_matlab(out);
    EXPECT_EQ(out.str(),
              "clear patopt;\npatopt.winsize = [5,7,20];\npatopt.step = [3,2,10];\n"
              "patopt.norm = 2;\n");
    std::ostringstream line;
    opt.dump(line);
    EXPECT_EQ(line.str(),
              "PatchOptions (win.yxz=5,7,20; step.yxz=3,2,10; normopt=zero-mean,unit-var)");
}

TEST(PatchOptions, NonPositiveWindowOrStepIsRefusedInOrder) {
    using P = cv::Point3i;
    // Where both window and step are bad, the window's message is expected, so window axes are
    // checked first.
    const struct {
        P win, step;
        const char* message;
    } cases[] = {
        {P(0, 0, 5), P(1, 1, 1), "win.x>0"},   {P(1, -1, 5), P(1, 1, 1), "win.y>0"},
        {P(1, 1, 0), P(0, 1, 1), "win.z>0"},   {P(1, 1, 1), P(0, 0, 0), "step.x>0"},
        {P(1, 1, 1), P(1, 0, 1), "step.y>0"},  {P(1, 1, 1), P(1, 1, -3), "step.z>0"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(raisesCvError(
            [&] { PatchOptions(c.win, c.step, PatchOptions::NORM_NONE, 0.0, 0); }, -215,
            c.message));
    EXPECT_TRUE(raisesCvError([] { PatchOptions(3, 0, 1, 1, PatchOptions::NORM_NONE, 0, 0); },
                              -215, "win.z>0"));
}

TEST(PatchOptions, UnknownNormalisation) {
    EXPECT_STREQ(PatchOptions::norm_type_to_string(PatchOptions::NORM_NONE), "none");
    const auto bad = static_cast<PatchOptions::norm_type>(3);
    EXPECT_TRUE(raisesCvError([&] { PatchOptions::norm_type_to_string(bad); }, -1, "bad normopt"));
    PatchOptions opt(3, 3, 1, 1, PatchOptions::NORM_NONE, 0, 0);
    opt.normopt = bad;
    std::ostringstream out;
    opt.dump_matlab(out);
    // The matlab dump raises nothing here: its text ends right after the norm field's equals sign.
    EXPECT_EQ(out.str().substr(out.str().rfind("patopt.norm")), "patopt.norm = ");
}
