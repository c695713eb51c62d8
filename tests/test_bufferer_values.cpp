// Model files that hold a model of the right shape with values no learning gives (NaN, inf,
// negative variances, an indefinite Q, bad weights) are refused by every model reader, which
// names the file, the component and the matrix; sound edge values are read as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bufferer/Bufferer.h"
#include "bufferer/StoredMixture.h"
#include "support/CvErrorCheck.h"
#include "support/StoredMixtureFile.h"
#include "support/TempDir.h"

using namespace dttest;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

DytexOptions options(CovMatrix::cov_type Ropt = CovMatrix::COV_IID) {
    return DytexOptions(4, 9, Ropt, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
}

// Three random components with equal weights; `damage` then changes the mixture in memory.
DytexMix damaged(const std::function<void(DytexMix&)>& damage, CovMatrix::cov_type Ropt = CovMatrix::COV_IID) {
    DytexMix dtm = randomMixture(options(Ropt), 3, 5);
    damage(dtm);
    return dtm;
}

// A symmetric matrix with the given eigenvalues (an orthogonal basis from a fixed draw).
cv::Mat withEigenvalues(const std::vector<double>& lambda) {
    const int n = static_cast<int>(lambda.size());
    cv::Mat B(n, n, CV_64F);
    cv::RNG rng(3);
    rng.fill(B, cv::RNG::NORMAL, 0, 1);
    cv::Mat w, U, Vt;
    cv::SVD::compute(B, w, U, Vt);
    const cv::Mat M = U * cv::Mat::diag(cv::Mat(lambda).clone()) * U.t();
    return 0.5 * (M + M.t());
}

struct BadValue {
    const char* what;
    std::function<void(DytexMix&)> damage;
    std::string fault;  // as the readers name it
    CovMatrix::cov_type Ropt = CovMatrix::COV_IID;
};

const BadValue kBadValues[] = {
    {"NaN in A", [](DytexMix& m) { m.dt[1].A.at<double>(2, 3) = kNaN; }, "component 2's A has a non-finite entry"},
    {"inf in C", [](DytexMix& m) { m.dt[0].C.at<double>(8, 0) = -kInf; }, "component 1's C has a non-finite entry"},
    {"NaN in mu0", [](DytexMix& m) { m.dt[2].mu0.at<double>(0) = kNaN; }, "component 3's mu0 has a non-finite entry"},
    {"inf in Ymean", [](DytexMix& m) { m.dt[1].Ymean.at<double>(4) = kInf; },
     "component 2's Ymean has a non-finite entry"},
    {"NaN in R", [](DytexMix& m) { m.dt[1].R.mtx.at<double>(0) = kNaN; }, "component 2's R has a non-finite entry"},
    {"negative R", [](DytexMix& m) { m.dt[1].R.mtx.at<double>(0) = -0.1; }, "component 2's R has a negative variance"},
    {"negative entry of a diagonal S0", [](DytexMix& m) { m.dt[2].S0.mtx.at<double>(3) = -1e-3; },
     "component 3's S0 has a negative variance"},
    {"inf in S0", [](DytexMix& m) { m.dt[0].S0.mtx.at<double>(1) = kInf; }, "component 1's S0 has a non-finite entry"},
    {"NaN in Q", [](DytexMix& m) { m.dt[1].Q.mtx.at<double>(1, 2) = kNaN; }, "component 2's Q has a non-finite entry"},
    {"negative variance in Q", [](DytexMix& m) { m.dt[1].Q.mtx.at<double>(3, 3) = -0.2; },
     "component 2's Q has a negative variance"},
    {"Q not symmetric", [](DytexMix& m) { m.dt[0].Q.mtx.at<double>(0, 1) += 0.01; },
     "component 1's Q is not symmetric"},
    // Positive variances, symmetric, and yet no covariance: one eigenvalue below zero.
    {"Q indefinite", [](DytexMix& m) { m.dt[2].Q.mtx = withEigenvalues({2.0, 1.0, 0.5, -0.3}); },
     "component 3's Q is not positive semi-definite (eigenvalue -0.3)"},
    {"full R indefinite",
     [](DytexMix& m) {
         cv::Mat R = cv::Mat::eye(9, 9, CV_64F);
         // Variances 1 with a covariance of 2: the pair's block has eigenvalues 3 and -1.
         R.at<double>(0, 5) = R.at<double>(5, 0) = 2.0;
         m.dt[1].R.mtx = R;
     },
     "component 2's R is not positive semi-definite (eigenvalue -1)", CovMatrix::COV_FULL},
    {"NaN weight", [](DytexMix& m) { m.alpha[1] = kNaN; }, "weight 2 is not finite"},
    {"infinite weight", [](DytexMix& m) { m.alpha[0] = kInf; }, "weight 1 is not finite"},
    {"negative weight", [](DytexMix& m) { m.alpha[2] = -0.5; }, "weight 3 is negative"},
    {"all weights zero", [](DytexMix& m) { m.alpha = {0.0, 0.0, 0.0}; }, "the weights are all zero"},
};

}  // namespace

TEST(ModelValues, EveryReaderRefusesABadValueNamingFileComponentAndMatrix) {
    TempDir tmp;
    const std::string path = tmp.file("m.dtm");
    for (const BadValue& c : kBadValues) {
        SCOPED_TRACE(c.what);
        writeMixtureFile(path, damaged(c.damage, c.Ropt));
        // The container's mixture reader, as a library user calls it.
        EXPECT_CV_ERROR(
            {
                Bufferer in(path, std::ios::in | std::ios::binary);
                DytexMix back;
                in.read(back);
            },
            cv::Error::StsBackTrace, c.fault + " (file " + path + ")");
        // The programs' reader of their intermediate files adds the way past it.
        EXPECT_CV_ERROR(readStoredMixture(path, options(c.Ropt), 3), cv::Error::StsBackTrace,
                        containing(c.fault + " (file " + path + ")", "remove it so that the next run makes it anew"));
    }
}

TEST(ModelValues, TheModelReaderRefusesTheSameFaultsOfOneModel) {
    TempDir tmp;
    const std::string path = tmp.file("d.dt");
    for (const BadValue& c : kBadValues) {
        const std::string prefix = "component ";
        if (c.fault.rfind(prefix, 0) != 0) continue;  // weights belong to mixtures
        SCOPED_TRACE(c.what);
        const DytexMix mix = damaged(c.damage, c.Ropt);
        const size_t k = static_cast<size_t>(std::stoi(c.fault.substr(prefix.size()))) - 1;
        {
            Bufferer out(path, std::ios::out | std::ios::binary);
            out.write(mix.dt[k]);
            out.close();
        }
        const std::string fault = c.fault.substr(c.fault.find("'s ") + 3);
        EXPECT_CV_ERROR(
            {
                Bufferer in(path, std::ios::in | std::ios::binary);
                Dytex back;
                in.read(back);
            },
            cv::Error::StsBackTrace, fault + " (file " + path + ")");
    }
}

TEST(ModelValues, SoundEdgeValuesAreRead) {
    TempDir tmp;
    const std::string path = tmp.file("m.dtm");
    const struct {
        const char* what;
        std::function<void(DytexMix&)> change;
        CovMatrix::cov_type Ropt = CovMatrix::COV_IID;
    } cases[] = {
        {"a component of weight 0 (a blank left by learning)", [](DytexMix& m) { m.alpha = {0.5, 0.0, 0.5}; }},
        {"zero variances", [](DytexMix& m) {
             m.dt[0].R.mtx.setTo(0.0);
             m.dt[1].S0.mtx.setTo(0.0);
             m.dt[2].Q.mtx.setTo(0.0);
         }},
        // A rank-one Q computed in floating point: its zero eigenvalues come out a rounding
        // error either side of zero.
        {"a singular Q", [](DytexMix& m) {
             const cv::Mat v = (cv::Mat_<double>(4, 1) << 0.3, -1.7, 2.9, 0.1);
             m.dt[1].Q.mtx = v * v.t();
         }},
        {"a singular full R", [](DytexMix& m) { m.dt[0].R.mtx = withEigenvalues({1.0, 0.0, 0.0, 3.0, 2.0, 0.0, 1.0, 1.0, 0.5}); },
         CovMatrix::COV_FULL},
        {"huge and tiny finite entries", [](DytexMix& m) {
             m.dt[2].C.at<double>(0, 0) = 1e300;
             m.dt[2].mu0.at<double>(1) = -1e-300;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DytexMix mix = randomMixture(options(c.Ropt), 3, 5);
        if (c.Ropt == CovMatrix::COV_FULL)
            for (Dytex& d : mix.dt) d.R.mtx = cv::Mat::eye(9, 9, CV_64F);
        c.change(mix);
        writeMixtureFile(path, mix);
        Bufferer in(path, std::ios::in | std::ios::binary);
        DytexMix back;
        EXPECT_NO_THROW(in.read(back));
        EXPECT_EQ(back.alpha, mix.alpha);
    }
}
