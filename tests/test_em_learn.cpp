// EM learning of mixtures: likelihood never decreasing, planted clusters recovered, the
// progress lines of the edge cases and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexMix.h"
#include "dytex/FitTrace.h"
#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "support/RandomDytex.h"
#include "support/SameBits.h"
#include "video/MatVid.h"

namespace {

const int kRows = 3, kCols = 3, kM = 9, kN = 2;

DytexOptions options(DytexOptions::Ymean_type yopt,
                     CovMatrix::cov_type sopt = CovMatrix::COV_DIAG) {
    return DytexOptions(kN, kM, CovMatrix::COV_IID, sopt, yopt);
}

DytexRegOptions floorReg() { return DytexRegOptions(CovMatrix::COV_REG_MIN, 1e-4, 1e-4, 1e-4); }

// Two clearly different textures: other observation subspaces, dynamics and means.
std::vector<Dytex> plantedTextures(cv::RNG& rng) {
    std::vector<Dytex> d;
    d.push_back(dttest::randomDytex(
        dttest::orthogonalModel(kN, kM, DytexOptions::NONZERO_YMEAN, 0.95, 3.0, 0.2, 0.05), rng));
    d.push_back(dttest::randomDytex(
        dttest::orthogonalModel(kN, kM, DytexOptions::NONZERO_YMEAN, 0.3, 1.0, 0.5, 0.2), rng));
    d[1].Ymean += 2.0;
    return d;
}

std::vector<cv::Mat> sampleVideos(const std::vector<Dytex>& src, int perTexture, int tau,
                                  std::vector<int>& truth, cv::RNG& rng) {
    std::vector<cv::Mat> Y;
    truth.clear();
    for (int i = 0; i < perTexture; i++)
        for (size_t j = 0; j < src.size(); j++) {
            Y.push_back(dttest::sampleVideo(src[j], tau, kRows, kCols, rng));
            truth.push_back(static_cast<int>(j) + 1);
        }
    return Y;
}

// Videos of the two planted textures, alternating, when their origin does not matter.
std::vector<cv::Mat> plantedVideos(uint64_t seed, int perTexture, int tau) {
    cv::RNG rng(seed);
    std::vector<int> truth;
    return sampleVideos(plantedTextures(rng), perTexture, tau, truth, rng);
}

// Data log-likelihood of the mixture, from the uncached filter: sum over videos of the
// log-sum-exp over components of ln(alpha_j) + ln p(video | component j).
double dataLogLikelihood(const DytexMix& mix, const std::vector<cv::Mat>& Y) {
    double total = 0;
    for (const cv::Mat& v : Y) {
        std::vector<double> terms;
        for (size_t j = 0; j < mix.dt.size(); j++)
            terms.push_back(std::log(mix.alpha[j]) + DytexKalmanFilter::loglike(mix.dt[j], v, false));
        double mx = *std::max_element(terms.begin(), terms.end()), s = 0;
        for (double t : terms) s += std::exp(t - mx);
        total += mx + std::log(s);
    }
    return total;
}

std::string runQuiet(const std::function<void()>& f) {
    dttest::StdoutCapture cap;
    f();
    return cap.text();
}

void expectCvError(const std::function<void()>& f, const std::string& text) {
    EXPECT_CV_ERROR(runQuiet(f), -1, dttest::containing(text));
}

}  // namespace

// With a fixed number of components and a floor or no regulariser, no EM iteration lowers
// the data log-likelihood.
TEST(EM, LogLikelihoodNeverDecreases) {
    for (bool useFloor : {true, false}) {
        const std::vector<cv::Mat> Y = plantedVideos(21, 6, 12);
        DytexMix mix(options(DytexOptions::NONZERO_YMEAN));
        EMOptions em(2, useFloor ? floorReg() : DytexRegOptions(CovMatrix::COV_REG_NONE, 0, 0, 0),
                     0.0, EMOptions::QUITE);
        em.maxiter = 0;
        runQuiet([&] {
            mix.runEM(Y, em);  // least-squares first component
            int ctg, csp;
            mix.dytex_mix_split(DytexSplitParams(), ctg, csp);
        });
        em.maxiter = 1;
        double prev = -HUGE_VAL;
        for (int it = 0; it < 12; it++) {
            const double L = dataLogLikelihood(mix, Y);
            EXPECT_GE(L, prev - 1e-9 * std::fabs(prev)) << "iteration " << it << " floor=" << useFloor;
            prev = L;
            runQuiet([&] { mix.runEM(Y, em); });
            ASSERT_EQ(mix.dt.size(), 2u);
            for (const Dytex& d : mix.dt) ASSERT_FALSE(d.isempty);
        }
    }
}

// One video with posterior 1: the component after one EM iteration is the closed-form update
// computed here from the filter-smoother's statistics of that video.
TEST(EM, OneIterationOnOneVideoIsTheClosedFormUpdate) {
    cv::RNG rng(12);
    std::vector<int> truth;
    const std::vector<cv::Mat> Y = sampleVideos({plantedTextures(rng)[0]}, 1, 9, truth, rng);
    const int tau = 9;
    DytexMix mix(options(DytexOptions::NONZERO_YMEAN));
    EMOptions em(1, DytexRegOptions(CovMatrix::COV_REG_NONE, 0, 0, 0), 0.0, EMOptions::QUITE);
    em.maxiter = 0;
    mix.runEM(Y, em);  // the least-squares component, unchanged
    const Dytex start = mix.dt[0];

    const cv::Mat Yv = dttest::volumeToColumns(Y[0]);  // m x tau
    int sizes[3] = {tau, kM, 1};
    cv::Mat cube(3, sizes, CV_64F);
    for (int t = 0; t < tau; t++)
        for (int p = 0; p < kM; p++) cube.at<double>(t, p, 0) = Yv.at<double>(p, t);
    std::vector<cv::Mat> xt;
    cv::Mat Vt, Vt1, L;
    DytexKalmanFilter::dytex_kalman(cube, start, "y", xt, Vt, Vt1, L);
    const cv::Mat X = xt[0];  // n x tau
    auto frame = [](const cv::Mat& c, int t) { return MatVid::frame(c, t).clone(); };
    cv::Mat SV = cv::Mat::zeros(kN, kN, CV_64F), SVlag = SV.clone();
    for (int t = 0; t < tau; t++) SV += frame(Vt, t);
    for (int t = 0; t < tau - 1; t++) SVlag += frame(Vt1, t);
    const cv::Mat Ytil = Yv - cv::repeat(start.Ymean, 1, tau);
    const cv::Mat x1 = X.col(0), xT = X.col(tau - 1);
    const cv::Mat Phi = SV + X * X.t();
    const cv::Mat phi = SV - frame(Vt, 0) + X * X.t() - x1 * x1.t();
    const cv::Mat phi1 = SV - frame(Vt, tau - 1) + X * X.t() - xT * xT.t();
    const cv::Mat Psi = SVlag + X.colRange(1, tau) * X.colRange(0, tau - 1).t();
    const cv::Mat Gamma = Ytil * X.t();
    const cv::Mat C = Gamma * Phi.inv();
    const double r = (Ytil.dot(Ytil) - cv::trace(Phi.inv() * Gamma.t() * Gamma)[0]) / (kM * tau);
    const cv::Mat A = Psi * phi1.inv();
    const cv::Mat Q = (phi - A * Psi.t()) / (tau - 1);
    // (V_1 + x_1 x_1') - mu0 mu0' with mu0 = x_1.
    const cv::Mat S0 = frame(Vt, 0).diag().clone();
    cv::Mat ybar, xbar;
    cv::reduce(Yv, ybar, 1, cv::REDUCE_AVG);
    cv::reduce(X, xbar, 1, cv::REDUCE_AVG);
    const cv::Mat Ymean = ybar - C * xbar;

    em.maxiter = 1;
    mix.runEM(Y, em);
    const Dytex& d = mix.dt[0];
    auto rel = [](const cv::Mat& a, const cv::Mat& b) {
        return cv::norm(a, b, cv::NORM_INF) / std::max(1e-300, cv::norm(b, cv::NORM_INF));
    };
    EXPECT_LE(rel(d.C, C), 1e-9);
    EXPECT_LE(rel(d.A, A), 1e-9);
    EXPECT_LE(rel(d.Q.mtx, Q), 1e-9);
    EXPECT_LE(rel(d.mu0, x1), 1e-9);
    EXPECT_LE(cv::norm(d.S0.mtx, S0, cv::NORM_INF), 1e-9 * cv::norm(frame(Vt, 0), cv::NORM_INF) + 1e-12);
    EXPECT_LE(rel(d.Ymean, Ymean), 1e-9);
    EXPECT_NEAR(d.R.mtx.at<double>(0), r, 1e-9 * r);
}

TEST(EM, PlantedClustersAreRecovered) {
    cv::RNG rng(33);
    const std::vector<Dytex> src = plantedTextures(rng);
    std::vector<int> truth;
    const std::vector<cv::Mat> Y = sampleVideos(src, 10, 20, truth, rng);
    DytexMix mix(options(DytexOptions::NONZERO_YMEAN));
    EMOptions em(2, floorReg(), 1e-4, EMOptions::COMPACT);
    const std::string out = runQuiet([&] { mix.learnWithSplitting(Y, em); });
    EXPECT_EQ(out.rfind("Growing schedule: 1 2 \nKs: 2\n*** EM: K=1******************\n", 0), 0u);
    EXPECT_NE(out.find("*** EM: K=2******************\n"), std::string::npos);

    ASSERT_EQ(mix.dt.size(), 2u);
    ASSERT_EQ(mix.classes.size(), truth.size());
    const bool swapped = mix.classes[0] != truth[0];
    for (size_t i = 0; i < truth.size(); i++)
        EXPECT_EQ(mix.classes[i], swapped ? 3 - truth[i] : truth[i]) << i;
    EXPECT_NEAR(mix.alpha[0], 0.5, 0.05);
    EXPECT_NEAR(mix.alpha[1], 0.5, 0.05);

    // The filters are ready for sequences as long as the training videos.
    ASSERT_EQ(mix.kfb.size(), 2u);
    std::vector<int> labels;
    mix.getClasses(Y, labels);
    EXPECT_EQ(labels, mix.classes);
}

// A learning that grows its mixture keeps its runs' arrays from one run to the next, made
// for the final number of components from the first run on: its mixture and labels are
// those of the same runs made one by one, each with arrays of its own, at every stage of a
// schedule that grows 1, 2, 4, 3 (more than K on the way).
TEST(LearnWithSplitting, EqualsItsRunsMadeOneByOne) {
    const std::vector<cv::Mat> Y = plantedVideos(41, 150, 8);  // 300 videos: three blocks
    EMOptions em(3, floorReg(), 1e-4, EMOptions::QUITE);
    em.splitOpt.sched = {1, 2, 4, 3};
    DytexMix learned(options(DytexOptions::NONZERO_YMEAN));
    runQuiet([&] { learned.learnWithSplitting(Y, em); });

    DytexMix byHand(options(DytexOptions::NONZERO_YMEAN));
    runQuiet([&] {
        byHand.runEM(Y, em);
        for (size_t k = 1; k < em.splitOpt.sched.size() && byHand.dt.size() < 3; k++) {
            byHand.growBySplitting(em.splitOpt, em.splitOpt.sched[k]);
            byHand.runEM(Y, em);
        }
        EMOptions best = em;
        best.termvalue = em.termvalBest;
        byHand.runEM(Y, best);
    });
    ASSERT_EQ(learned.dt.size(), byHand.dt.size());
    for (size_t j = 0; j < learned.dt.size(); j++)
        dttest::expectSameComponent(learned.dt[j], byHand.dt[j], "component " + std::to_string(j));
    EXPECT_EQ(learned.alpha, byHand.alpha);
    EXPECT_EQ(learned.classes, byHand.classes);
}

TEST(EM, MaxIterZeroRunsOneEStep) {
    const std::vector<cv::Mat> Y = plantedVideos(4, 2, 8);
    DytexMix mix(options(DytexOptions::ZERO_YMEAN));
    EMOptions em(1, floorReg(), 1e-4, EMOptions::COMPACT);
    em.maxiter = 0;
    const std::string out = runQuiet([&] { mix.runEM(Y, em); });
    // Everything but the value of L is fixed.
    const std::string head = "Converting images...\nInitializing First DT with Sub-optimal: \niter= 1; L= ";
    const std::string tail =
        " (pL= 1.79769e+308); dclass = 4 4 4 4 ;  \n"
        "\n***** done -- max iter reached\n\n"
        "alpha= 1  \n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    const size_t end = out.find(" (pL=");
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(out.substr(end), tail);
    EXPECT_EQ(mix.alpha, std::vector<double>{1.0});
    EXPECT_EQ(mix.classes, (std::vector<int>{1, 1, 1, 1}));

    // The printed L is the data log-likelihood under the regularised least-squares component.
    const double printed = std::stod(out.substr(head.size(), end - head.size()));
    const double L = dataLogLikelihood(mix, Y);
    EXPECT_NEAR(printed, L, 1e-5 * std::fabs(L));
}

TEST(EM, LabelHistoryAndQuietLevel) {
    const std::vector<cv::Mat> Y = plantedVideos(5, 3, 8);
    DytexMix mix(options(DytexOptions::NONZERO_YMEAN));
    EMOptions em(1, floorReg(), 0.0, EMOptions::COMPACT);
    em.maxiter = 1;
    std::string out = runQuiet([&] { mix.runEM(Y, em); });
    EXPECT_NE(out.find("dclass = 6 6 6 6 ;  \n"), std::string::npos) << out;
    EXPECT_NE(out.find("iter= 2; "), std::string::npos) << out;
    EXPECT_NE(out.find("dclass = 6 6 6 0 ;  \n"), std::string::npos) << out;

    // Quiet prints nothing, yet the run's trace holds the same history.
    em.verbose = EMOptions::QUITE;
    FitTrace trace;
    out = runQuiet([&] { mix.runEM(Y, em, &trace); });
    EXPECT_EQ(out, "");
    ASSERT_EQ(trace.iterations.size(), 2u);
    EXPECT_EQ(trace.iterations[0].dclass, (std::array<int, 4>{6, 6, 6, 6}));
    EXPECT_EQ(trace.iterations[1].dclass[0], 6);
    EXPECT_EQ(trace.iterations[1].dclass[2], 6);
    EXPECT_EQ(trace.stop, FitTrace::Stop::MaxIter);

    em.verbose = EMOptions::VERBOSE;
    out = runQuiet([&] { mix.runEM(Y, em); });
    EXPECT_EQ(out.rfind("Converting images...\n***** iter 0 *****\nE-Step: Running Kalman filter: 0 \n"
                        "dclass = 6 6 6 6 \n\nElapsed Time: ", 0), 0u) << out;
}

// A component that explains no video collapses, is reported and refilled by splitting the
// heaviest component into its slot.
TEST(EM, CollapsedComponentIsRefilled) {
    // What each progress level prints around the refill; the split's own lines come always.
    const struct {
        EMOptions::Verbose_mode level;
        std::string text;
    } levels[] = {
        {EMOptions::QUITE, "*** split criteria ***\nSpliting Cluster "},
        {EMOptions::COMPACT, ";  \nblankCluster 2Is blank\n*** split criteria ***\nSpliting Cluster "},
        {EMOptions::VERBOSE, "\nblank\nCluster 2Is blank\n*** split criteria ***\nSpliting Cluster "},
    };
    for (const auto& lv : levels) {
        cv::RNG rng(6);
        std::vector<int> truth;
        const std::vector<Dytex> src = plantedTextures(rng);
        const std::vector<cv::Mat> Y = sampleVideos(src, 4, 10, truth, rng);
        DytexMix mix(options(DytexOptions::NONZERO_YMEAN));
        for (int j = 0; j < 3; j++) mix.dt.push_back(src[j % 2]);
        const cv::Mat farMean = src[0].Ymean + 1e3;  // far from every video
        mix.dt[2].Ymean = farMean;                    // (a new matrix, not written into src[0]'s)
        mix.alpha = {0.4, 0.4, 0.2};
        EMOptions em(3, floorReg(), 0.0, lv.level);
        em.maxiter = 1;
        const std::string out = runQuiet([&] { mix.runEM(Y, em); });
        EXPECT_NE(out.find(lv.text), std::string::npos) << out;
        EXPECT_NE(out.find(" : new cluster 3\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Is blank") == std::string::npos, lv.level == EMOptions::QUITE) << out;
        ASSERT_EQ(mix.dt.size(), 3u);
        EXPECT_FALSE(mix.dt[2].isempty);
        // The refill is a copy of one of the two others: its mean is not perturbed.
        EXPECT_EQ(std::min(cv::norm(mix.dt[2].Ymean, mix.dt[0].Ymean, cv::NORM_INF),
                           cv::norm(mix.dt[2].Ymean, mix.dt[1].Ymean, cv::NORM_INF)),
                  0.0);
        EXPECT_EQ(mix.classes.size(), Y.size());
    }
}

TEST(EM, RefusedInputs) {
    std::vector<cv::Mat> Y = plantedVideos(7, 2, 8);
    EMOptions em(1, floorReg(), 1e-4, EMOptions::QUITE);
    em.maxiter = 2;

    {
        std::vector<cv::Mat> bad = Y;
        bad[1] = plantedVideos(70, 1, 7)[0];
        DytexMix mix(options(DytexOptions::ZERO_YMEAN));
        mix.classes = {4, 4};
        expectCvError([&] { mix.runEM(bad, em); }, "Y has videos with different lengths!");
        EXPECT_TRUE(mix.classes.empty());
        EXPECT_TRUE(mix.dt.empty());
    }
    {
        int sizes[3] = {1, kRows, kCols};
        std::vector<cv::Mat> one(3, cv::Mat(3, sizes, CV_64F, cv::Scalar(1.0)));
        DytexMix mix(options(DytexOptions::ZERO_YMEAN));
        expectCvError([&] { mix.runEM(one, em); }, "at least 2 frames");
    }
    {
        std::vector<cv::Mat> nan = Y;
        nan[0] = Y[0].clone();
        nan[0].at<double>(3, 1, 1) = std::nan("");
        DytexMix mix(options(DytexOptions::ZERO_YMEAN));
        expectCvError([&] { mix.runEM(nan, em); }, "not finite");
    }
    {
        // A full S0 cannot be updated: the component is left as it was.
        DytexMix mix(options(DytexOptions::ZERO_YMEAN, CovMatrix::COV_FULL));
        em.maxiter = 0;
        runQuiet([&] { mix.runEM(Y, em); });
        const cv::Mat C = mix.dt[0].C.clone(), A = mix.dt[0].A.clone();
        em.maxiter = 2;
        expectCvError([&] { mix.runEM(Y, em); }, "TO DO");
        EXPECT_EQ(cv::norm(mix.dt[0].C, C, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(mix.dt[0].A, A, cv::NORM_INF), 0.0);
    }
}

// The schedule is checked and printed before anything else, and runEM converts the videos
// after its "Converting images..." line: a bad video is refused by runEM after those lines,
// a bad schedule before them.
TEST(LearnWithSplitting, ScheduleLinesThenConversionThenTheVideoError) {
    std::vector<cv::Mat> bad = plantedVideos(7, 2, 8);
    bad[1] = plantedVideos(70, 1, 7)[0];
    EMOptions em(2, floorReg(), 1e-3, EMOptions::COMPACT);
    EMOptions badSchedule = em;
    badSchedule.splitOpt.sched = {1, 3};
    struct Case {
        const char* what;
        std::function<void(DytexMix&)> run;
        std::string lines, func, err;
    };
    const Case cases[] = {
        {"runEM", [&](DytexMix& mix) { mix.runEM(bad, em); }, "Converting images...\n", "runEM",
         "Y has videos with different lengths!"},
        {"learnWithSplitting", [&](DytexMix& mix) { mix.learnWithSplitting(bad, em); },
         "Growing schedule: 1 2 \nKs: 2\n*** EM: K=1******************\nConverting images...\n", "runEM",
         "Y has videos with different lengths!"},
        {"bad schedule and bad videos", [&](DytexMix& mix) { mix.learnWithSplitting(bad, badSchedule); }, "",
         "learnWithSplitting", "cannot grow K more than 2 times previous"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DytexMix mix(options(DytexOptions::ZERO_YMEAN));
        dttest::StdoutCapture out;
        try {
            c.run(mix);
            ADD_FAILURE() << "accepted";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.func, c.func);
            EXPECT_EQ(e.err, c.err);
        }
        EXPECT_EQ(out.text(), c.lines);
        EXPECT_TRUE(mix.dt.empty());
    }
}

TEST(LearnWithSplitting, SchedulesAndFinalRun) {
    const std::vector<cv::Mat> Y = plantedVideos(8, 4, 8);

    // Schedule 1, 2, 4 with K = 3 ends with 4 components.
    DytexMix mix(options(DytexOptions::NONZERO_YMEAN));
    EMOptions em(3, floorReg(), 1e-3, EMOptions::QUITE);
    em.maxiter = 3;
    em.splitOpt.sched = {1, 2, 4};
    std::string out = runQuiet([&] { mix.learnWithSplitting(Y, em); });
    EXPECT_EQ(mix.dt.size(), 4u);
    EXPECT_EQ(mix.kfb.size(), 4u);
    EXPECT_EQ(em.splitOpt.sched, (std::vector<int>{1, 2, 4}));
    EXPECT_DOUBLE_EQ(em.termvalue, 1e-3);  // the caller's options are untouched
    EXPECT_NE(out.find("*** EM: K=4******************\n"), std::string::npos);

    // A mixture that already has K components only gets the final run.
    out = runQuiet([&] { mix.learnWithSplitting(Y, em); });
    EXPECT_EQ(out, "Growing schedule: 1 2 4 \nKs: 3\n");
    EXPECT_EQ(mix.kfb.size(), 4u);

    // Refused schedules run nothing.
    for (auto sched : {std::vector<int>{1, 3}, std::vector<int>{2, 4}, std::vector<int>{1, 2},
                       std::vector<int>{1, -2, 4}}) {
        DytexMix fresh(options(DytexOptions::NONZERO_YMEAN));
        EMOptions bad(4, floorReg(), 1e-3, EMOptions::QUITE);
        bad.splitOpt.sched = sched;
        try {
            runQuiet([&] { fresh.learnWithSplitting(Y, bad); });
            ADD_FAILURE() << "accepted";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, -1);
            EXPECT_EQ(e.func, "learnWithSplitting");
        }
        EXPECT_TRUE(fresh.dt.empty());
    }
}
