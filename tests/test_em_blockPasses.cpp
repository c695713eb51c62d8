// The passes that visit the sequences a block at a time for every component of a mixture
// (the E-step of EM with the sums of its M-step, and mixture scoring) give exactly the bits of
// the component-by-component computations they replace, for any number of threads: sequences
// in several blocks with a shorter last one, a component left out, both mean modes.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexMix.h"
#include "support/CubeEM.h"
#include "dytex/fit/EMBlockPass.h"
#include "support/RandomDytex.h"
#include "support/SameBits.h"
#include "support/ThreadCount.h"
#include "video/MatVid.h"

using dytex_detail::EMBlockPass;
using dytex_detail::EMComponentStats;
using dttest::expectSameComponent;
using dttest::sameBits;

namespace {

const int kRows = 3, kCols = 3, kM = 9, kN = 2, kTau = 6;
// Two full blocks of 128 sequences and a shorter third one.
const int kVideos = 300;

// Three different textures of the given mean mode, with weights, and videos of all three.
struct Mixture {
    std::vector<Dytex> dt;
    std::vector<double> alpha{0.5, 0.3, 0.2};
    std::vector<cv::Mat> videos;
    cv::Mat cube;

    explicit Mixture(DytexOptions::Ymean_type yopt) {
        cv::RNG rng(31 + yopt);
        dt.push_back(dttest::randomDytex(dttest::orthogonalModel(kN, kM, yopt, 0.95, 3.0, 0.2, 0.05), rng));
        dt.push_back(dttest::randomDytex(dttest::orthogonalModel(kN, kM, yopt, 0.3, 1.0, 0.5, 0.2), rng));
        dt.push_back(dttest::randomDytex(dttest::orthogonalModel(kN, kM, yopt, 0.7, 2.0, 0.3, 0.1), rng));
        for (int i = 0; i < kVideos; i++)
            videos.push_back(dttest::sampleVideo(dt[i % 3], kTau, kRows, kCols, rng));
        cube = DytexMix::packVideos(videos);
    }
};

DytexOptions options(DytexOptions::Ymean_type yopt) {
    return DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, yopt);
}

// The mean frame of every video, one column each, as runEM makes it.
cv::Mat meanFrames(const cv::Mat& cube) {
    cv::Mat Ymeans(kM, kVideos, CV_64F, cv::Scalar(0));
    for (int t = 0; t < kTau; t++) Ymeans += MatVid::frame(cube, t);
    Ymeans *= 1.0 / kTau;
    return Ymeans;
}

}  // namespace

// One EM iteration with component 1 left out (a blank one): the E-step component by
// component, the posteriors, then each component's update from the whole cube, against the
// block pass at one and at four threads.
TEST(EMBlockPass, EqualsTheComponentByComponentIteration) {
    const DytexRegOptions reg(CovMatrix::COV_REG_MIN, 1e-4, 1e-4, 1e-4);
    for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN}) {
        SCOPED_TRACE(yopt);
        const Mixture mix(yopt);
        const DytexOptions opt = options(yopt);
        const bool withMean = yopt == DytexOptions::NONZERO_YMEAN;
        const cv::Mat Ymeans = withMean ? meanFrames(mix.cube) : cv::Mat();
        const std::vector<bool> left{false, true, false};

        cv::Mat LL(kVideos, 3, CV_64F), Z;
        std::vector<EMComponentStats> stats(3);
        for (int j = 0; j < 3; j++) {
            if (left[j]) {
                LL.col(j).setTo(-1e300);
                continue;
            }
            cv::Mat L;
            dytex_detail::emSmoothComponent(mix.dt[j], mix.cube, withMean, stats[j], L);
            for (int i = 0; i < kVideos; i++)
                LL.at<double>(i, j) = L.at<double>(0, i) + std::log(mix.alpha[j]);
        }
        const double total = dytex_detail::emPosteriors(LL, Z);
        cv::Mat Nhat;
        cv::reduce(Z, Nhat, 0, cv::REDUCE_SUM);
        std::vector<Dytex> updated = mix.dt;
        for (int j : {0, 2})
            dytex_detail::emUpdateComponent(updated[j], stats[j], mix.cube, Ymeans,
                                            Z.col(j).clone(), Nhat.at<double>(0, j), opt, reg);

        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            dttest::ThreadCount tc(threads);
            const CubeSequences sequences(mix.cube);
            EMBlockPass pass(sequences, withMean);
            pass.begin(3);
            for (int j : {0, 2}) pass.prepare(j, mix.dt[j], opt);
            EXPECT_FALSE(pass.prepared(1));
            cv::Mat LLp, Zp;
            // Without the sums first: the E-step alone gives the same bits.
            EXPECT_EQ(pass.run(mix.alpha, false, LLp, Zp), total);
            EXPECT_TRUE(sameBits(LLp, LL));
            EXPECT_TRUE(sameBits(Zp, Z));
            EXPECT_EQ(pass.run(mix.alpha, true, LLp, Zp), total);
            EXPECT_TRUE(sameBits(LLp, LL));
            EXPECT_TRUE(sameBits(Zp, Z));
            std::vector<Dytex> fromPass = mix.dt;
            for (int j : {0, 2}) pass.update(j, fromPass[j], Nhat.at<double>(0, j), opt, reg);
            for (int j : {0, 2}) expectSameComponent(fromPass[j], updated[j], "component " + std::to_string(j));
        }
    }
}

// Passes that keep their arrays in one memory from pass to pass, as the runs of a learning do,
// while the components change in number and in which are left out (the arrays grow, shrink
// and hold the values of an earlier pass), give the bits of passes with arrays of their own.
TEST(EMBlockPass, MemoryKeptFromPassToPassChangesNoBit) {
    const DytexRegOptions reg(CovMatrix::COV_REG_MIN, 1e-4, 1e-4, 1e-4);
    const DytexOptions::Ymean_type yopt = DytexOptions::NONZERO_YMEAN;
    const Mixture mix(yopt);
    const DytexOptions opt = options(yopt);
    const CubeSequences sequences(mix.cube);
    // {components of the pass, the one left out (-1: none)}
    const struct {
        std::vector<int> components;
        int left;
    } passes[] = {{{0, 1, 2}, -1}, {{1}, -1}, {{2, 0, 1}, 1}, {{0, 2}, -1}};
    dytex_detail::EMRunMemory memory;
    for (int threads : {1, 4}) {
        dttest::ThreadCount tc(threads);
        for (const auto& p : passes) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << p.components.size() << " components");
            const int K = static_cast<int>(p.components.size());
            std::vector<Dytex> dt;
            for (int c : p.components) dt.push_back(mix.dt[c]);
            const std::vector<double> alpha(K, 1.0 / K);
            const auto runPass = [&](EMBlockPass& pass, cv::Mat& LL, cv::Mat& Z, std::vector<Dytex>& updated) {
                pass.begin(K);
                for (int j = 0; j < K; j++)
                    if (j != p.left) pass.prepare(j, dt[j], opt);
                const double L = pass.run(alpha, true, LL, Z);
                cv::Mat Nhat;
                cv::reduce(Z, Nhat, 0, cv::REDUCE_SUM);
                updated = dt;
                for (int j = 0; j < K; j++)
                    if (j != p.left) pass.update(j, updated[j], Nhat.at<double>(0, j), opt, reg);
                return L;
            };
            EMBlockPass fresh(sequences, true);
            cv::Mat LL, Z;
            std::vector<Dytex> expected;
            const double L = runPass(fresh, LL, Z, expected);

            EMBlockPass kept(sequences, true, &memory);
            std::vector<Dytex> updated;
            EXPECT_EQ(runPass(kept, memory.LL, memory.Z, updated), L);
            EXPECT_TRUE(sameBits(memory.LL, LL));
            EXPECT_TRUE(sameBits(memory.Z, Z));
            for (int j = 0; j < K; j++)
                if (j != p.left) expectSameComponent(updated[j], expected[j], "component " + std::to_string(j));
        }
    }
}

// Mixture scoring of a cube and of a list of videos against each component's own filter, at
// one and at four threads.
TEST(MixtureScoringPass, EqualsTheFilterByFilterScores) {
    for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN}) {
        SCOPED_TRACE(yopt);
        const Mixture source(yopt);
        DytexMix mix(options(yopt));
        mix.dt = source.dt;
        mix.alpha = source.alpha;
        mix.setupKFB(kTau);
        cv::Mat fromCube(kVideos, 3, CV_64F), fromList(kVideos, 3, CV_64F);
        for (int j = 0; j < 3; j++) {
            cv::Mat cubeLik, listLik;
            mix.kfb[j].loglikeCube(source.cube, cubeLik, false);
            mix.kfb[j].loglike(source.videos, listLik, false);
            for (int i = 0; i < kVideos; i++) {
                fromCube.at<double>(i, j) = cubeLik.at<double>(0, i) + std::log(mix.alpha[j]);
                fromList.at<double>(i, j) = listLik.at<double>(0, i) + std::log(mix.alpha[j]);
            }
        }
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            dttest::ThreadCount tc(threads);
            cv::Mat LLcube, LLlist;
            mix.getClasses(source.cube, LLcube);
            mix.getClasses(source.videos, LLlist);
            EXPECT_TRUE(sameBits(LLcube, fromCube));
            EXPECT_TRUE(sameBits(LLlist, fromList));
        }
    }
}
