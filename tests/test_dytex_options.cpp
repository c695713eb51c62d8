/*
 * Checks that the DytexOptions and DytexRegOptions constructors set every member. operator<< and
 * dump_matlab must render them as exact text, and out-of-range enum values must raise OpenCV
 * errors with a known message. Two helpers capture either text form into a string.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "dytex/DytexOptions.h"
#include "dytex/DytexRegOptions.h"
#include "support/CvErrorCheck.h"

namespace {
template <typename T>
std::string printed(const T& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}
template <typename T>
std::string matlab(const T& v) {
    std::ostringstream s;
    v.dump_matlab(s);
    return s.str();
}
}  // namespace

TEST(DytexOptions, ConstructorsAndTextForms) {
    // The MATLAB form leaves out m and writes Ymean as 1 for NONZERO_YMEAN and 0 for ZERO_YMEAN.
    DytexOptions opt(10, 49, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    EXPECT_EQ(printed(opt), "DytexOptions (n=10; m=49; Ropt=iid; Sopt=diag; Yopt=non-0)");
    EXPECT_EQ(matlab(opt), "clear opt;\nopt.n=10;\nopt.Ropt='iid';\nopt.Sopt='diag';\nopt.Ymean=1;\nopt.Sest='init';\n");
    opt.Yopt = DytexOptions::ZERO_YMEAN;
    opt.Ropt = CovMatrix::COV_FULL;
    EXPECT_EQ(matlab(opt), "clear opt;\nopt.n=10;\nopt.Ropt='full';\nopt.Sopt='diag';\nopt.Ymean=0;\nopt.Sest='init';\n");

    // Through a base reference the virtual dump is used.
    const DytexOptions& ref = opt;
    EXPECT_EQ(printed(ref), "DytexOptions (n=10; m=49; Ropt=full; Sopt=diag; Yopt=0)");

    // The default options print n and m as 0, both covariances as full, and Yopt as 0.
    const DytexOptions blank;
    EXPECT_EQ(printed(blank), "DytexOptions (n=0; m=0; Ropt=full; Sopt=full; Yopt=0)");
}

TEST(DytexOptions, BadValuesRaise) {
    // A Yopt of 2 is no named value, so converting it to text raises error code -1.
    DytexOptions opt(2, 4, CovMatrix::COV_IID, CovMatrix::COV_DIAG, static_cast<DytexOptions::Ymean_type>(2));
    EXPECT_CV_ERROR(DytexOptions::Ymean_type_to_string(opt.Yopt), -1, "bad Yopt");
    std::ostringstream s;
    EXPECT_CV_ERROR(s << opt, -1, "bad Yopt");
    EXPECT_EQ(s.str(), "DytexOptions (n=2; m=4; Ropt=iid; Sopt=diag; Yopt=");  // text before the failure stays
    opt.Yopt = DytexOptions::ZERO_YMEAN;
    // A cov_type of 9 makes the MATLAB dump raise "ERROR: bad cov_type" once it reaches Sopt.
    opt.Sopt = static_cast<CovMatrix::cov_type>(9);
    EXPECT_CV_ERROR(opt.dump_matlab(s), -1, "ERROR: bad cov_type");
}

TEST(DytexRegOptions, ConstructorsSetEveryMember) {
    using C = CovMatrix;
    // Each case pairs an options object with the four regulariser types and four values it should
    // hold.
    struct Case {
        DytexRegOptions opt;
        C::cov_reg_type R, Q, S, A;
        double Rv, Qv, Sv, Av;
    } cases[] = {
        {DytexRegOptions(C::COV_REG_MIN, 0.1, C::COV_REG_ADD, 0.2, C::COV_REG_NONE, 0.3), C::COV_REG_MIN,
         C::COV_REG_ADD, C::COV_REG_NONE, C::COV_REG_NONE, 0.1, 0.2, 0.3, 0},
        {DytexRegOptions(C::COV_REG_MIN, 0.1, C::COV_REG_ADD, 0.2, C::COV_REG_NONE, 0.3, C::COV_REG_ADD, 0.999),
         C::COV_REG_MIN, C::COV_REG_ADD, C::COV_REG_NONE, C::COV_REG_ADD, 0.1, 0.2, 0.3, 0.999},
        {DytexRegOptions(C::COV_REG_ADD, 1, 2, 3), C::COV_REG_ADD, C::COV_REG_ADD, C::COV_REG_ADD, C::COV_REG_NONE,
         1, 2, 3, 0},
        {DytexRegOptions::none(), C::COV_REG_NONE, C::COV_REG_NONE, C::COV_REG_NONE, C::COV_REG_NONE, 0, 0, 0, 0},
        {DytexRegOptions(), C::COV_REG_NONE, C::COV_REG_NONE, C::COV_REG_NONE, C::COV_REG_NONE, 0, 0, 0, 0},
    };
    // The trace labels any failure with the printed options. The 6-argument form leaves A at NONE
    // and 0, while the 4-argument form applies one type to R, Q and S.
    for (const Case& c : cases) {
        SCOPED_TRACE(printed(c.opt));
        EXPECT_EQ(c.opt.Ropt, c.R);
        EXPECT_EQ(c.opt.Qopt, c.Q);
        EXPECT_EQ(c.opt.Sopt, c.S);
        EXPECT_EQ(c.opt.Aopt, c.A);
        EXPECT_EQ(c.opt.Rval, c.Rv);
        EXPECT_EQ(c.opt.Qval, c.Qv);
        EXPECT_EQ(c.opt.Sval, c.Sv);
        EXPECT_EQ(c.opt.Aval, c.Av);
    }
}

TEST(DytexRegOptions, TextForms) {
    using C = CovMatrix;
    const DytexRegOptions programs(C::COV_REG_MIN, 0.01, C::COV_REG_MIN, 0.01, C::COV_REG_MIN, 0.01, C::COV_REG_ADD,
                                   0.999);
    // The printed form lists R, Q and S but never A, even though A is set to add.
    EXPECT_EQ(printed(programs), "DytexRegOptions (Rreg:min(0.01); Qreg:min(0.01); Sreg:min(0.01))");
    // The MATLAB form writes Q before R, then S, marking min as 'm' and add as 'a'.
    EXPECT_EQ(matlab(programs),
              "regopt = [];\nregopt.Qopt='m';\nregopt.Qreg=0.01;\nregopt.Ropt='m';\nregopt.Rreg=0.01;\n"
              "regopt.Sopt='m';\nregopt.Sreg=0.01;\n");
    // Entries whose type is NONE are left out, so none() yields only the header and mixed never
    // shows S's value of 7.
    EXPECT_EQ(matlab(DytexRegOptions::none()), "regopt = [];\n");
    const DytexRegOptions mixed(C::COV_REG_MIN, 0.5, C::COV_REG_ADD, 2, C::COV_REG_NONE, 7);
    EXPECT_EQ(matlab(mixed), "regopt = [];\nregopt.Qopt='a';\nregopt.Qreg=2;\nregopt.Ropt='m';\nregopt.Rreg=0.5;\n");

    DytexRegOptions bad = mixed;
    // A cov_reg_type of 4 is out of range, and both dump_matlab and operator<< raise error code -1
    // on it.
    bad.Sopt = static_cast<C::cov_reg_type>(4);
    std::ostringstream s;
    EXPECT_CV_ERROR(bad.dump_matlab(s), -1, "blah");
    EXPECT_CV_ERROR(s << bad, -1, "ERROR: bad cov_reg_type");
}
