// EM, mixture scoring and the cached filter give the same bits for any number of threads:
// sequences in several blocks of the filter, the smoother and the M-step, and several
// components running together.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexMix.h"
#include "support/LdsOracle.h"
#include "support/RandomDytex.h"
#include "support/SameBits.h"
#include "support/StdoutCapture.h"
#include "support/ThreadCount.h"

using dttest::expectSameComponent;
using dttest::sameBits;
using dttest::ThreadCount;

namespace {

const int kRows = 3, kCols = 3, kM = 9, kN = 2, kTau = 6;
// More than two blocks of the M-step's sums, and many of the filter's.
const int kVideos = 2600;


// Videos of three textures in turn.
std::vector<cv::Mat> threeTextureVideos() {
    cv::RNG rng(77);
    std::vector<Dytex> src;
    src.push_back(dttest::randomDytex(
        dttest::orthogonalModel(kN, kM, DytexOptions::NONZERO_YMEAN, 0.95, 3.0, 0.2, 0.05), rng));
    src.push_back(dttest::randomDytex(
        dttest::orthogonalModel(kN, kM, DytexOptions::NONZERO_YMEAN, 0.3, 1.0, 0.5, 0.2), rng));
    src.push_back(dttest::randomDytex(
        dttest::orthogonalModel(kN, kM, DytexOptions::NONZERO_YMEAN, 0.7, 2.0, 0.3, 0.1), rng));
    src[1].Ymean += 2.0;
    src[2].Ymean -= 1.5;
    std::vector<cv::Mat> Y;
    for (int i = 0; i < kVideos; i++) Y.push_back(dttest::sampleVideo(src[i % 3], kTau, kRows, kCols, rng));
    return Y;
}

// A three-component mixture from the least-squares component split twice, then `iterations`
// EM iterations, all at the given thread count; the lines printed go to `lines`.
DytexMix learn(const std::vector<cv::Mat>& Y, int threads, int iterations, std::string& lines) {
    ThreadCount tc(threads);
    dttest::StdoutCapture cap;
    DytexMix mix(DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                              DytexOptions::NONZERO_YMEAN));
    EMOptions em(3, DytexRegOptions(CovMatrix::COV_REG_MIN, 1e-4, 1e-4, 1e-4), 0.0,
                 EMOptions::VERBOSE);
    em.maxiter = 0;
    mix.runEM(Y, em);
    int ctg, csp;
    mix.dytex_mix_split(DytexSplitParams(), ctg, csp);
    mix.dytex_mix_split(DytexSplitParams(), ctg, csp);
    em.maxiter = iterations;
    mix.runEM(Y, em);
    lines = cap.text();
    return mix;
}

// The lines without the ones that report elapsed time.
std::string withoutTimes(const std::string& text) {
    std::string out, line;
    for (char c : text) {
        line += c;
        if (c != '\n') continue;
        if (line.rfind("Elapsed Time", 0) != 0) out += line;
        line.clear();
    }
    return out + line;
}

}  // namespace

TEST(ParallelScoring, EMIsTheSameForAnyThreadCount) {
    const std::vector<cv::Mat> Y = threeTextureVideos();
    std::string lines1, lines4;
    const DytexMix one = learn(Y, 1, 3, lines1);
    const DytexMix four = learn(Y, 4, 3, lines4);
    ASSERT_EQ(one.dt.size(), 3u);
    ASSERT_EQ(four.dt.size(), 3u);
    for (size_t j = 0; j < 3; j++) expectSameComponent(one.dt[j], four.dt[j], "component " + std::to_string(j));
    ASSERT_EQ(one.alpha.size(), four.alpha.size());
    EXPECT_EQ(0, std::memcmp(one.alpha.data(), four.alpha.data(), one.alpha.size() * sizeof(double)));
    EXPECT_EQ(one.classes, four.classes);
    EXPECT_EQ(withoutTimes(lines1), withoutTimes(lines4));
}

TEST(ParallelScoring, ScoresAreTheSameForAnyThreadCount) {
    const std::vector<cv::Mat> Y = threeTextureVideos();
    std::string lines;
    DytexMix mix = learn(Y, 4, 1, lines);
    mix.setupKFB(kTau);
    const cv::Mat cube = DytexMix::packVideos(Y);

    cv::Mat LLcube[2], LLlist[2], lik[2];
    std::vector<int> classes[2];
    const int threads[2] = {1, 4};
    for (int r = 0; r < 2; r++) {
        ThreadCount tc(threads[r]);
        mix.getClasses(cube, LLcube[r]);
        mix.getClasses(Y, LLlist[r]);
        mix.getClasses(cube, classes[r]);
        mix.kfb[1].loglikeCube(cube, lik[r], false);
    }
    EXPECT_TRUE(sameBits(LLcube[0], LLcube[1]));
    EXPECT_TRUE(sameBits(LLlist[0], LLlist[1]));
    EXPECT_TRUE(sameBits(lik[0], lik[1]));
    EXPECT_EQ(classes[0], classes[1]);
    // The dense Gaussian density of sequences in the first, a middle and the last block, so
    // that the blocks are known to score their own sequences.
    const dttest::LdsDense lds = dttest::denseModel(mix.dt[1]);
    for (int i : {0, 128, kVideos - 1})
        EXPECT_NEAR(lik[0].at<double>(0, i), dttest::logDensity(lds, dttest::volumeToColumns(Y[i])),
                    1e-8 * std::abs(lik[0].at<double>(0, i)));
}
