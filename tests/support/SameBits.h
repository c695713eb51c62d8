#pragma once
// Bit-for-bit comparisons of matrices and of dynamic textures, for results that must not
// depend on the number of threads or on how the work is split.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <string>

#include "dytex/Dytex.h"

namespace dttest {

// The same sizes, type and element bytes.
inline bool sameBits(const cv::Mat& a, const cv::Mat& b) {
    if (a.size != b.size || a.type() != b.type()) return false;
    const cv::Mat ac = a.isContinuous() ? a : a.clone(), bc = b.isContinuous() ? b : b.clone();
    return std::memcmp(ac.data, bc.data, ac.total() * ac.elemSize()) == 0;
}

// Every learned parameter of a and b has the same bits.
inline void expectSameComponent(const Dytex& a, const Dytex& b, const std::string& what) {
    EXPECT_TRUE(sameBits(a.A, b.A)) << what;
    EXPECT_TRUE(sameBits(a.C, b.C)) << what;
    EXPECT_TRUE(sameBits(a.Q.mtx, b.Q.mtx)) << what;
    EXPECT_TRUE(sameBits(a.R.mtx, b.R.mtx)) << what;
    EXPECT_TRUE(sameBits(a.mu0, b.mu0)) << what;
    EXPECT_TRUE(sameBits(a.S0.mtx, b.S0.mtx)) << what;
    EXPECT_TRUE(sameBits(a.Ymean, b.Ymean)) << what;
}

}  // namespace dttest
