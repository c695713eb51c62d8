// Components whose finite values carry the filter's arithmetic past the double range: their
// log-likelihoods cannot be computed, and labelling or learning with them stops naming the
// component instead of ranking a NaN or an infinity. A component whose exact log-likelihood is
// -inf (a singular innovation covariance) keeps it, and loses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dytex/DytexMix.h"
#include "dytex/EMOptions.h"
#include "support/CvErrorCheck.h"
#include "support/RandomDytex.h"
#include "support/StdoutCapture.h"

namespace {

const int kN = 4, kM = 9, kTau = 5;

DytexOptions options() {
    return DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
}

// Three components drawn from seeds 5, 6, 7, equal weights.
DytexMix threeComponents() {
    DytexMix mix(options());
    for (int k = 0; k < 3; k++) {
        mix.dt.push_back(dttest::randomDytex(options(), 5 + k));
        mix.alpha.push_back(1.0 / 3);
    }
    return mix;
}

// Sequences drawn from the components in turn, each m x tau.
std::vector<cv::Mat> sequencesOf(const DytexMix& mix, int count) {
    cv::RNG rng(3);
    std::vector<cv::Mat> Y;
    for (int i = 0; i < count; i++) {
        const std::vector<cv::Mat> one = dttest::sampleSequences(mix.dt[i % mix.dt.size()], 1, kTau, rng);
        Y.push_back(one[0]);
    }
    return Y;
}

struct Damage {
    const char* what;
    std::function<void(Dytex&)> apply;
};

}  // namespace

// Component 2 of three with values near the double range. With C(0,0) = 1e150 or 1e153 the
// innovations along the first pixel are huge and all but explained by the state; the exact
// log-likelihoods (a 400-digit dense Gaussian of the stacked frames) are near -2e3, and the
// filter gives them, also at C(0,0) = 1e154, whose squares leave the double range: the
// square-root steps take such lengths scaled. Where the exact log-likelihoods are finite
// numbers that the filter's arithmetic cannot reach (C(0,0) = 1e160, all of A at 1e200 or
// 1e308: finite, checked in 400-digit arithmetic for A) or
// numbers below the double range (R = 4.9e-324 or 1e-308: about -2e324 and -1e309), its
// filters are refused when they are built. R = 0 with n < m makes every step's innovation
// covariance C P C' of rank n, so the exact density of the drawn sequences is zero: its column
// of LL is -inf and it labels nothing, while the others keep their scores. R = 1e-300 gives
// finite scores far below the others' (about -1e301) and loses as well.
TEST(FiniteLikelihood, ComponentsNearTheDoubleRangeAreRefusedOrLoseAsTheirExactScoresSay) {
    enum Outcome { EXACT, REFUSED, ZERO_DENSITY, TINY_DENSITY };
    const struct {
        Damage damage;
        Outcome outcome;
        std::vector<double> exact;  // EXACT: the log-likelihoods of the six sequences
    } cases[] = {
        {{"C(0,0) = 1e150", [](Dytex& d) { d.C.at<double>(0, 0) = 1e150; }},
         EXACT,
         {-1860.0424205251532, -2109.0221435226776, -2227.4485810428297, -1975.6874683845916,
          -2011.3885460686333, -2025.2320503056387}},
        {{"C(0,0) = 1e153", [](Dytex& d) { d.C.at<double>(0, 0) = 1e153; }},
         EXACT,
         {-1894.5811969200639, -2143.5609199175883, -2261.9873574377404, -2010.2262447795023,
          -2045.927322463544, -2059.7708267005494}},
        {{"C(0,0) = 1e154", [](Dytex& d) { d.C.at<double>(0, 0) = 1e154; }},
         EXACT,
         {-1906.0941223850341, -2155.0738453825586, -2273.5002829027106, -2021.7391702444725,
          -2057.4402479285142, -2071.2837521655196}},
        {{"C(0,0) = 1e160", [](Dytex& d) { d.C.at<double>(0, 0) = 1e160; }}, REFUSED, {}},
        {{"A at 1e200", [](Dytex& d) { d.A.setTo(1e200); }}, REFUSED, {}},
        {{"A at 1e308", [](Dytex& d) { d.A.setTo(1e308); }}, REFUSED, {}},
        {{"subnormal R", [](Dytex& d) { d.R.mtx.setTo(4.9e-324); }}, REFUSED, {}},
        {{"R = 1e-308", [](Dytex& d) { d.R.mtx.setTo(1e-308); }}, REFUSED, {}},
        {{"R = 0", [](Dytex& d) { d.R.mtx.setTo(0.0); }}, ZERO_DENSITY, {}},
        {{"R = 1e-300", [](Dytex& d) { d.R.mtx.setTo(1e-300); }}, TINY_DENSITY, {}},
    };
    DytexMix sound = threeComponents();
    sound.setupKFB(kTau);
    const std::vector<cv::Mat> Y = sequencesOf(sound, 6);
    cv::Mat expected;
    sound.getClasses(Y, expected);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage.what);
        DytexMix mix = threeComponents();
        mix.dt[1] = deepCopy(mix.dt[1]);
        c.damage.apply(mix.dt[1]);
        if (c.outcome == REFUSED) {
            EXPECT_CV_ERROR(mix.setupKFB(kTau), -1,
                            dttest::containing("component 2 cannot give a finite log-likelihood: a sequence of 5 "
                                               "frames scores "));
            continue;
        }
        mix.setupKFB(kTau);
        cv::Mat LL;
        mix.getClasses(Y, LL);
        std::vector<int> labels;
        mix.getClasses(Y, labels);
        for (int i = 0; i < LL.rows; i++) {
            if (c.outcome == EXACT) {
                const double l = LL.at<double>(i, 1) - std::log(1.0 / 3);
                EXPECT_NEAR(l, c.exact[i], 1e-10 * std::abs(c.exact[i])) << "sequence " << i;
                EXPECT_EQ(LL.at<double>(i, 0), expected.at<double>(i, 0));
                EXPECT_EQ(LL.at<double>(i, 2), expected.at<double>(i, 2));
                continue;
            }
            if (c.outcome == ZERO_DENSITY)
                EXPECT_EQ(LL.at<double>(i, 1), -HUGE_VAL) << "sequence " << i;
            else
                EXPECT_LT(LL.at<double>(i, 1), -1e300) << "sequence " << i;
            EXPECT_EQ(LL.at<double>(i, 0), expected.at<double>(i, 0));
            EXPECT_EQ(LL.at<double>(i, 2), expected.at<double>(i, 2));
            EXPECT_NE(labels[i], 2) << "sequence " << i;
        }
    }
}

// A sequence that carries a sound component's arithmetic past the double range (a frame of
// 1e200, whose exact log-likelihood, about -1e400, no double holds) stops the labelling,
// naming the first component and the sequence, instead of labelling it by a NaN.
TEST(FiniteLikelihood, AScoreThatCannotBeComputedStopsTheLabelling) {
    DytexMix mix = threeComponents();
    mix.setupKFB(kTau);
    std::vector<cv::Mat> Y = sequencesOf(mix, 3);
    Y[1].col(2).setTo(1e200);
    std::vector<int> labels;
    EXPECT_CV_ERROR(mix.getClasses(Y, labels), -1,
                    dttest::containing("component 1 cannot give a finite log-likelihood: sequence 2 of 3 scores "));
    EXPECT_TRUE(labels.empty());
    cv::Mat LL;
    EXPECT_CV_ERROR(mix.getClasses(dttest::sequenceCube(Y), LL), -1,
                    dttest::containing("component 1 cannot give a finite log-likelihood: sequence 2 of 3 scores "));
}

// EM's E-step scores every training sequence under every component: one that cannot give a
// finite log-likelihood stops the run naming it, not as a data log-likelihood that is NaN.
TEST(FiniteLikelihood, EMStopsAtAComponentThatCannotGiveAFiniteLikelihood) {
    DytexMix start = threeComponents();
    const cv::Mat cube = dttest::sequenceCube(sequencesOf(start, 12));
    for (const Damage& d : {Damage{"C(0,0) = 1e154", [](Dytex& c) { c.C.at<double>(0, 0) = 1e154; }},
                            Damage{"A at 1e200", [](Dytex& c) { c.A.setTo(1e200); }}}) {
        SCOPED_TRACE(d.what);
        DytexMix mix = threeComponents();
        for (Dytex& c : mix.dt) c.isempty = false;
        mix.dt[2] = deepCopy(mix.dt[2]);
        d.apply(mix.dt[2]);
        EMOptions em(3, DytexRegOptions(CovMatrix::COV_REG_NONE, 0, 0, 0), 1e-4, EMOptions::QUITE);
        em.maxiter = 2;
        dttest::StdoutCapture quiet;
        EXPECT_CV_ERROR(mix.runEM(cube, em), -1,
                        dttest::containing("component 3 cannot give a finite log-likelihood: training sequence 1 "
                                           "of 12 scores "));
    }
}
