// The dynamic texture model: construction, copies, regularisation and text forms.
#include <gtest/gtest.h>

#include <sstream>

#include "dytex/Dytex.h"
#include "support/CvErrorCheck.h"
#include "utils/eigc.h"

namespace {

// Streams the model through its operator<< into a string, so the tests can compare the whole
// one-line text form exactly.
std::string oneLine(const Dytex& dt) {
    std::ostringstream s;
    s << dt;
    return s.str();
}

}  // namespace

TEST(Dytex, ConstructionFromOptions) {
    Dytex dt(DytexOptions(10, 49, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN));
    EXPECT_TRUE(dt.Ymean.empty());
    // cv::Size takes the width first, so Size(10, 49) means 49 rows by 10 columns, which matches
    // "C[49x10]" in the text form.
    EXPECT_EQ(dt.A.size(), cv::Size(10, 10));
    EXPECT_EQ(dt.C.size(), cv::Size(10, 49));
    EXPECT_EQ(dt.mu0.size(), cv::Size(1, 10));
    // An iid R is held as a single 1x1 value, although its text form reports n=49. A diag S0 is a
    // 10x1 column. Q comes out full even though no option selects it.
    EXPECT_EQ(dt.R.mtx.size(), cv::Size(1, 1));
    EXPECT_EQ(dt.Q.mtx.size(), cv::Size(10, 10));
    EXPECT_EQ(dt.Q.covopt, CovMatrix::COV_FULL);
    EXPECT_EQ(dt.S0.mtx.size(), cv::Size(1, 10));
    EXPECT_EQ(dt.vrows, 0);
    EXPECT_EQ(dt.vcols, 0);
    EXPECT_FALSE(dt.isempty);
    EXPECT_FALSE(dt.isCvs);
    EXPECT_EQ(oneLine(dt),
              "Dytex ({DytexOptions (n=10; m=49; Ropt=iid; Sopt=diag; Yopt=0)}; Ymean[0x0]; "
              "A[10x10]; C[49x10]; mu0[10x1]; R[CovMatrix (n=49; iid; reg:none(0))]; "
              "Q[CovMatrix (n=10; full; reg:none(0))]; S0[CovMatrix (n=10; diag; reg:none(0))])");

    // NONZERO_YMEAN gives Ymean an m x 1 column, 3 rows here. A default-constructed model is
    // flagged empty instead.
    Dytex withMean(DytexOptions(2, 3, CovMatrix::COV_FULL, CovMatrix::COV_FULL, DytexOptions::NONZERO_YMEAN));
    EXPECT_EQ(withMean.Ymean.size(), cv::Size(1, 3));
    EXPECT_TRUE(Dytex().isempty);

    DytexOptions bad(2, 3, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN);
    // A Yopt outside the two named values makes the constructor raise "bad Yopt".
    bad.Yopt = static_cast<DytexOptions::Ymean_type>(2);
    EXPECT_CV_ERROR(Dytex{bad}, cv::Error::StsBackTrace, "bad Yopt");
}

TEST(Dytex, MatlabScript) {
    Dytex dt(DytexOptions(1, 2, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
    dt.Ymean = (cv::Mat_<double>(2, 1) << 1, 2);
    dt.A = (cv::Mat_<double>(1, 1) << 0.5);
    dt.C = (cv::Mat_<double>(2, 1) << 3, 4);
    dt.mu0 = (cv::Mat_<double>(1, 1) << 6);
    dt.R.mtx = (cv::Mat_<double>(1, 1) << 0.25);
    dt.Q.mtx = (cv::Mat_<double>(1, 1) << 7);
    dt.S0.mtx = (cv::Mat_<double>(1, 1) << 8);
    std::ostringstream s;
    // dump_matlab writes one assignment per matrix, naming A, C, R and Q as Ahat, Chat, Rhat and
    // Qhat. Column entries are separated by ";\n ".
    dt.dump_matlab(s);
    EXPECT_EQ(s.str(),
              "clear dt;\ndt.Ymean=[1;\n 2];\ndt.Ahat=[0.5];\ndt.Chat=[3;\n 4];\ndt.mu0=[6];\n"
              "dt.Rhat=[0.25];\ndt.Qhat=[7];\ndt.S0=[8];\n");
}

// The spectral-radius limit, as a table of transition matrices and expected eigenvalue
// magnitudes after regularize(true).
TEST(Dytex, SpectralRadiusLimit) {
    struct Case {
        cv::Mat A;
        double radius;  // before
        bool scaled;
    };
    // The first matrix is upper triangular, so its eigenvalues are its diagonal, 1.2 and 0.3. The
    // second has magnitude 1.0, and a radius of exactly 1 is still scaled. The third stays below
    // 0.999.
    const Case cases[] = {
        {(cv::Mat_<double>(2, 2) << 1.2, 1.0, 0.0, 0.3), 1.2, true},    // real eigenvalues 1.2, 0.3
        {(cv::Mat_<double>(2, 2) << 0.6, -0.8, 0.8, 0.6), 1.0, true},   // 0.6 +- 0.8i
        {(cv::Mat_<double>(2, 2) << 0.9, 0.5, 0.0, -0.2), 0.9, false},  // inside the limit
    };
    for (const Case& c : cases) {
        Dytex dt(DytexOptions(2, 3, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN));
        dt.R.mtx.setTo(1.0);
        dt.Q.mtx = cv::Mat::eye(2, 2, CV_64F);
        dt.S0.mtx.setTo(1.0);
        c.A.copyTo(dt.A);
        // Copies share matrix data, so before.A is cloned to keep the original values apart from
        // the A that regularize changes in place.
        Dytex before = dt;
        before.A = dt.A.clone();

        // regularize(false) leaves A untouched. Only regularize(true) caps the spectral radius at
        // 0.999.
        dt.regularize(false);
        EXPECT_EQ(cv::norm(dt.A, before.A, cv::NORM_INF), 0.0);

        dt.regularize(true);
        cv::Mat eig = eigc(dt.A);
        cv::Mat mags = eigc_abs(eig);
        double top;
        cv::minMaxLoc(mags, nullptr, &top);
        if (c.scaled) {
            EXPECT_NEAR(top, 0.999, 1e-12);
            // Every eigenvalue scales by the same factor: 0.3 becomes 0.24975 for the first.
            EXPECT_LT(cv::norm(dt.A, before.A * (0.999 / c.radius), cv::NORM_INF), 1e-14);
            double low;
            cv::minMaxLoc(mags, &low);
            // The radius picks out the first case, where 0.3 times 0.999/1.2 (0.8325) gives
            // 0.24975.
            if (c.radius == 1.2) {
                EXPECT_NEAR(low, 0.24975, 1e-14);
            }
        } else {
            EXPECT_EQ(cv::norm(dt.A, before.A, cv::NORM_INF), 0.0);
        }
    }
}

// Copies share matrix data: in-place regularisation is seen through both, a new matrix
// assigned to one is not.
TEST(Dytex, CopiesShareData) {
    Dytex src(DytexOptions(2, 3, CovMatrix::COV_DIAG, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN));
    src.R.mtx = (cv::Mat_<double>(3, 1) << 0.001, 0.5, 0.002);
    src.Q.mtx = cv::Mat::eye(2, 2, CV_64F) * 0.001;
    src.S0.mtx = (cv::Mat_<double>(2, 1) << 1, 1);
    src.A = (cv::Mat_<double>(2, 2) << 2, 0, 0, 0.5);
    Dytex copy = src;
    // REG_MIN at 0.01 raises entries below 0.01: R's 0.001 becomes 0.01 while 0.5 stays, and Q's
    // 0.001 becomes 0.01. A's radius of 2 is scaled to 0.999. Because the copy shares data with
    // src, src shows every change.
    copy.setRegularizer(DytexRegOptions(CovMatrix::COV_REG_MIN, 0.01, 0.01, 0.01));
    copy.regularize(true);
    EXPECT_EQ(src.R.mtx.at<double>(0), 0.01);
    EXPECT_EQ(src.R.mtx.at<double>(1), 0.5);
    EXPECT_NEAR(src.Q.mtx.at<double>(0, 0), 0.01, 1e-15);
    EXPECT_NEAR(src.A.at<double>(0, 0), 0.999, 1e-15);
    // The source's regulariser settings stay its own.
    EXPECT_EQ(src.R.regopt, CovMatrix::COV_REG_NONE);

    copy.A = cv::Mat(2, 2, CV_64F, cv::Scalar(0));  // a new matrix (a MatExpr would write in place)
    EXPECT_NEAR(src.A.at<double>(0, 0), 0.999, 1e-15);
}
