#pragma once
// Bit-for-bit comparisons of matrices and of dynamic textures, for results that must not
// depend on how they were computed (thread counts, storage, round trips through files).
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <string>

#include "dytex/Dytex.h"

namespace dttest {

// Both empty, or the same dimensions, sizes, type and element bytes.
inline ::testing::AssertionResult sameBits(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() && b.empty()) return ::testing::AssertionSuccess();
    if (a.dims != b.dims || a.type() != b.type())
        return ::testing::AssertionFailure() << "dims/type differ: " << a.dims << "/" << a.type()
                                             << " vs " << b.dims << "/" << b.type();
    for (int d = 0; d < a.dims; ++d)
        if (a.size[d] != b.size[d]) return ::testing::AssertionFailure() << "size " << d << " differs";
    const cv::Mat ca = a.clone(), cb = b.clone();
    if (ca.total() != 0 && std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) != 0)
        return ::testing::AssertionFailure() << "elements differ";
    return ::testing::AssertionSuccess();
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
