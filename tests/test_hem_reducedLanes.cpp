// The reduced components' caches computed in vector lanes, kLanes components at a time,
// against the one-component-at-a-time path, across signal-to-noise ratios, conditioning and
// shapes; blocks that are partly filled or whose components partly fall back to that path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dytex/Estats.h"
#include "dytex/detail/HouseholderRows.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/hem/LaneHouseholder.h"
#include "dytex/hem/Lanes.h"
#include "dytex/hem/ReducedCacheComponent.h"
#include "dytex/hem/ReducedCacheLanes.h"
#include "support/NaiveLinAlg.h"
#include "support/RandomDytex.h"
#include "support/SameBits.h"
#include "video/MatVid.h"

using dttest::maxAbsDiff;
using dttest::orthogonalModel;
using dttest::randomDytex;
using dytex_detail::kLanes;

namespace {

// The caches of one reduced component that the statistics read.
struct Caches {
    std::vector<cv::Mat> cubes;  // P, N, LF, LtGt, K, J: one cube each
    cv::Mat logdet;              // tau x 1
    std::vector<cv::Mat> sums;   // Psi, eta, varphi, Phi, phi
    bool twoFilter = false;
};

Caches cachesOf(const Estats& es, int j) {
    Caches c;
    for (const std::vector<cv::Mat>* list : {&es.dtjsa_Q_Pt, &es.dtjsa_Q_Nt, &es.dtjsa_LF, &es.dtjsa_LtGt,
                                             &es.dtjsa_Kt, &es.rtsGains})
        c.cubes.push_back((*list)[j].clone());
    // N_t is a factor of N_t N_t' whose columns' signs follow its rows' order, which ties of
    // length at the rounding level decide: the product is the cached quantity.
    cv::Mat& N = c.cubes[1];
    for (int t = 0; t < es.tau; ++t) {
        const cv::Mat f = MatVid::frame(N, t);
        cv::Mat(f * f.t()).copyTo(f);
    }
    c.logdet = es.dtjsa_Q_logdet.col(j).clone();
    for (const cv::Mat* sum : {&es.dtjsa_Psij_init, &es.dtjsa_etaj_init, &es.dtjsa_varphij_init,
                               &es.dtjsa_Phij_init, &es.dtjsa_phij_init})
        c.sums.push_back(MatVid::frame(*sum, j).clone());
    c.twoFilter = es.twoFilter[j];
    return c;
}

// Largest difference relative to the larger of 1 and the largest entry of the reference.
double relativeDiff(const cv::Mat& got, const cv::Mat& want) {
    return maxAbsDiff(got, want) / std::max(1.0, cv::norm(want, cv::NORM_INF));
}

// Every cache of every reduced component of es against the one-component path, run afresh on
// the same object; returns which components the lanes computed.
std::vector<char> expectScalarCaches(Estats& es, double bound, const std::string& what) {
    const int Kr = static_cast<int>(es.dtj.size());
    std::vector<Caches> lanes;
    for (int j = 0; j < Kr; ++j) lanes.push_back(cachesOf(es, j));
    const std::vector<char> inLanes = es.laneCached;
    dytex_detail::CubeStash stash;
    const char* names[] = {"P", "N N'", "LF", "LtGt", "K", "J"};
    const char* sumNames[] = {"Psi", "eta", "varphi", "Phi", "phi"};
    for (int j = 0; j < Kr; ++j) {
        if (es.dtjblank[j]) continue;
        dytex_detail::cacheReducedComponent(es.cacheCubes(), j, stash);
        const Caches scalar = cachesOf(es, j);
        const std::string where = what + ", component " + std::to_string(j);
        EXPECT_EQ(lanes[j].twoFilter, scalar.twoFilter) << where;
        // A component the lanes gave back is the scalar path's own result, to the bit.
        const double b = inLanes[j] ? bound : 0.0;
        for (size_t c = 0; c < scalar.cubes.size(); ++c)
            EXPECT_LE(relativeDiff(lanes[j].cubes[c], scalar.cubes[c]), b) << where << ", " << names[c];
        EXPECT_LE(relativeDiff(lanes[j].logdet, scalar.logdet), b) << where << ", ln det";
        for (size_t s = 0; s < scalar.sums.size(); ++s)
            EXPECT_LE(relativeDiff(lanes[j].sums[s], scalar.sums[s]), b) << where << ", " << sumNames[s];
    }
    return inLanes;
}

struct LaneCase {
    const char* name;
    int n, m, Kr;
    double rho, cscale, qvar, rvar;
    bool allInLanes;  // no component's rounding growth calls for the two-filter form
};

void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

class ReducedLanes : public ::testing::TestWithParam<LaneCase> {};

// Components of one model family whose signal-to-noise ratio and conditioning vary from one
// component to the next (each lane its own row order in every triangularisation).
TEST_P(ReducedLanes, EveryCacheMatchesTheOneComponentPath) {
    const LaneCase& c = GetParam();
    std::vector<Dytex> reduced;
    for (int j = 0; j < c.Kr; ++j) {
        const double snr = std::pow(10.0, (j % 5) - 2.0);  // rvar over 1e-2 .. 1e2
        const double rho = j % 2 ? c.rho : 0.5;
        if (c.m < c.n) {
            // Orthogonal draws need m >= n: Gaussian ones, of this signal-to-noise ratio.
            reduced.push_back(randomDytex(dttest::hemModel(c.n, c.m, false), 900 + 7 * j));
            reduced.back().R.mtx.at<double>(0, 0) = c.rvar / snr;
            continue;
        }
        reduced.push_back(randomDytex(orthogonalModel(c.n, c.m, DytexOptions::ZERO_YMEAN, rho, c.cscale,
                                                      c.qvar * (1 + j % 3), c.rvar / snr),
                                      900 + 7 * j));
    }
    std::vector<Dytex> base{reduced[0]};
    Estats es(base, reduced, 12, false);
    const std::vector<char> inLanes = expectScalarCaches(es, 1e-11, c.name);
    using dytex_detail::kLanes;
    if (c.Kr >= dytex_detail::kFewestLaneComponents) {
        EXPECT_GT(std::count(inLanes.begin(), inLanes.end(), 1), 0) << c.name;
    }
    for (int j = 0; j < c.Kr; ++j) {
        // A block with too few components runs them one at a time.
        const int blockSize = std::min(kLanes, c.Kr - j / kLanes * kLanes);
        if (blockSize < dytex_detail::kFewestLaneComponents) {
            EXPECT_FALSE(inLanes[j]) << c.name << ", component " << j;
        } else if (c.allInLanes) {
            EXPECT_TRUE(inLanes[j]) << c.name << ", component " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    SnrAndConditioning, ReducedLanes,
    ::testing::Values(LaneCase{"fullBlock", 4, 6, 8, 0.9, 1.0, 0.1, 0.01, true},
                      LaneCase{"partialBlock", 5, 9, 5, 0.95, 1.0, 0.1, 0.01, true},
                      LaneCase{"tooFewForLanes", 5, 9, 2, 0.95, 1.0, 0.1, 0.01, true},
                      LaneCase{"twoBlocks", 3, 7, 11, 0.9, 1.0, 0.1, 0.01, true},
                      LaneCase{"fewerPixelsThanStates", 6, 4, 8, 0.9, 1.0, 0.1, 0.01, true},
                      LaneCase{"highSnr", 4, 8, 8, 0.99, 10.0, 0.1, 1e-8, true},
                      LaneCase{"lowSnr", 4, 8, 8, 0.9, 0.1, 0.1, 10.0, true},
                      LaneCase{"stiffNoise", 4, 8, 8, 0.999, 1.0, 1e-6, 0.01, false}),
    [](const ::testing::TestParamInfo<LaneCase>& info) { return std::string(info.param.name); });

// A block whose components partly take the one-component path: an observation variance of 0
// (no whitened form), a blank component, a transition that contracts where Q has no noise
// (the gain recursion's rounding growth calls for the two-filter form), and a state that is
// known exactly (S0 = Q = 0: the gain's factor is singular).
TEST(ReducedLanes, MixedBlockFallsBackPerComponent) {
    const int n = 4, m = 6;
    std::vector<Dytex> reduced;
    for (int j = 0; j < 10; ++j)
        reduced.push_back(randomDytex(orthogonalModel(n, m, DytexOptions::ZERO_YMEAN, 0.9, 1.0, 0.1, 0.01), 40 + j));
    reduced[1].R.mtx.at<double>(0, 0) = 0.0;
    reduced[3].isempty = true;
    reduced[6] = randomDytex(orthogonalModel(n, m, DytexOptions::ZERO_YMEAN, 0.3, 1.0, 0.0, 1.0), 77);
    reduced[8] = randomDytex(orthogonalModel(n, m, DytexOptions::ZERO_YMEAN, 0.9, 1.0, 0.0, 0.01, 0.0), 78);
    std::vector<Dytex> base{reduced[0]};
    Estats es(base, reduced, 12, false);
    const std::vector<char> inLanes = expectScalarCaches(es, 1e-11, "mixed");
    for (int j = 0; j < 10; ++j) {
        // The second block (8, 9) has one ordinary component: too few for lanes.
        const bool ordinary = j != 1 && j != 3 && j != 6 && j < 8;
        EXPECT_EQ(inLanes[j] != 0, ordinary) << "component " << j;
    }
    EXPECT_TRUE(es.twoFilter[6]);
}

// A component's caches are the same bits in whichever lane and block of lanes it runs, beside
// any neighbours; alone, it takes the one-component path.
TEST(ReducedLanes, SameBitsInAnyLaneAndBlock) {
    const int n = 5, m = 8;
    std::vector<Dytex> reduced;
    for (int j = 0; j < 12; ++j)
        reduced.push_back(randomDytex(orthogonalModel(n, m, DytexOptions::ZERO_YMEAN, 0.9, 1.0 + j, 0.1,
                                                      std::pow(10.0, -j % 4)),
                                      300 + j));
    std::vector<Dytex> base{reduced[0]};
    Estats es(base, reduced, 10, false);
    // Reversed: component j now in lane (11 - j) % 8 of another block, with other neighbours
    // (blocks of 8 and 4).
    std::vector<Dytex> reversed(reduced.rbegin(), reduced.rend());
    Estats other(base, reversed, 10, false);
    // First in a block of the fewest components that run in lanes, beside other neighbours.
    for (int j : {0, 4, 10}) {
        std::vector<Dytex> few;
        for (int i = 0; i < dytex_detail::kFewestLaneComponents; ++i) few.push_back(reduced[(j + 3 * i) % 12]);
        Estats single(base, few, 10, false);
        ASSERT_TRUE(es.laneCached[j] && other.laneCached[11 - j] && single.laneCached[0]) << j;
        const Caches a = cachesOf(es, j), b = cachesOf(other, 11 - j), s = cachesOf(single, 0);
        for (size_t c = 0; c < a.cubes.size(); ++c) {
            EXPECT_TRUE(dttest::sameBits(a.cubes[c], b.cubes[c])) << "component " << j << ", cube " << c;
            EXPECT_TRUE(dttest::sameBits(a.cubes[c], s.cubes[c])) << "component " << j << ", cube " << c;
        }
        for (size_t k = 0; k < a.sums.size(); ++k) EXPECT_TRUE(dttest::sameBits(a.sums[k], s.sums[k])) << j;
        EXPECT_TRUE(dttest::sameBits(a.logdet, b.logdet)) << j;
    }
    std::vector<Dytex> one{reduced[4]};
    Estats alone(base, one, 10, false);
    EXPECT_FALSE(alone.laneCached[0]);
    expectScalarCaches(alone, 0.0, "alone");
}

// One lane's array triangularised the plain way, one column, row and sum at a time: row
// lengths, an insertion sort of rows begin .. end - 1 by decreasing length (equal ones in
// order), then the reflections with w' = v'X summed over the rows in order. With Fused every
// multiply-add rounds once, as the compiler may contract them in the lanes; else twice.
template <bool Fused>
struct PlainTriangularization {
    static double mad(double a, double b, double c) {
        if constexpr (Fused) return std::fma(a, b, c);
        const volatile double p = a * b;
        return p + c;
    }
    static double msub(double c, double a, double b) {
        if constexpr (Fused) return std::fma(-a, b, c);
        const volatile double p = a * b;
        return c - p;
    }
    static bool inRange(double sq) { return sq > 1e-290 && sq < 1e300; }

    static void run(std::vector<double>& x, int rows, int width, int cols, int begin, int end) {
        const auto at = [&](int r, int c) -> double& { return x[static_cast<size_t>(r) * width + c]; };
        std::vector<double> length(rows);
        for (int r = begin; r < end; ++r) {
            double sq = 0;
            for (int c = 0; c < cols; ++c) sq = mad(at(r, c), at(r, c), sq);
            length[r] = inRange(sq) ? std::sqrt(sq) : dytex_detail::scaledLength(&at(r, 0), cols);
        }
        std::vector<int> order(rows);
        for (int i = 0; i < rows; ++i) order[i] = i;
        for (int i = begin + 1; i < end; ++i) {
            const int moved = order[i];
            int to = i;
            for (; to > begin && length[order[to - 1]] < length[moved]; --to) order[to] = order[to - 1];
            order[to] = moved;
        }
        const std::vector<double> copy = x;
        for (int i = 0; i < rows; ++i)
            for (int c = 0; c < width; ++c) at(i, c) = copy[static_cast<size_t>(order[i]) * width + c];
        std::vector<double> column(rows);
        for (int j = 0; j < cols && j < rows; ++j) {
            const double c0 = at(j, j);
            double tailSq = 0;
            for (int i = j + 1; i < rows; ++i) tailSq = mad(at(i, j), at(i, j), tailSq);
            const double total = mad(c0, c0, tailSq);
            double beta, scale, tau;
            bool zeroTail = true;
            for (int i = j + 1; i < rows; ++i) zeroTail = zeroTail && at(i, j) == 0.0;
            if (!(tailSq > 1e-290 && total < 1e300) && zeroTail) {
                beta = c0, scale = 1.0, tau = 0.0;
            } else {
                double len = std::sqrt(total);
                if (!(tailSq > 1e-290 && total < 1e300)) {
                    for (int i = j; i < rows; ++i) column[i - j] = at(i, j);
                    len = dytex_detail::scaledLength(column.data(), rows - j);
                }
                beta = c0 >= 0 ? -len : len;
                scale = 1.0 / (c0 - beta);
                tau = (beta - c0) / beta;
            }
            for (int i = j + 1; i < rows; ++i) at(i, j) *= scale;
            at(j, j) = beta;
            for (int c = j + 1; c < width; ++c) {
                double w = at(j, c);
                for (int i = j + 1; i < rows; ++i) w = mad(at(i, j), at(i, c), w);
                at(j, c) = msub(at(j, c), tau, w);
                for (int i = j + 1; i < rows; ++i) at(i, c) = msub(at(i, c), tau * at(i, j), w);
            }
            // v is zeroed where it is not zero already: a zero keeps its sign.
            for (int i = j + 1; i < rows; ++i)
                if (at(i, j) != 0.0) at(i, j) = 0.0;
        }
    }
};

bool sameOrBothNan(const std::vector<double>& a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}

// The lanes' sort, gather and register-tiled reflections give every lane the plain form's
// bits: narrow and wide arrays (one tile of columns or several), sorted in part, in full or
// not at all, with lanes whose squares leave the double range either way, a lane already
// triangular (every tail exactly zero), a lane of equal rows and one with a length that is
// not a number.
TEST(ReducedLanes, TiledReflectionsMatchThePlainOnesBitForBit) {
    struct Shape {
        int rows, width, cols, begin, end;
    };
    const Shape shapes[] = {{20, 10, 10, 0, 20}, {20, 20, 20, 0, 10}, {30, 20, 20, 0, 30}, {20, 20, 10, 0, 0},
                            {5, 26, 5, 0, 5},    {27, 27, 27, 3, 20}, {4, 4, 4, 0, 4},     {1, 3, 1, 0, 1}};
    for (const Shape& s : shapes) {
        cv::RNG rng(s.rows * 31 + s.width);
        std::vector<double> data(static_cast<size_t>(s.rows) * s.width * kLanes);
        for (double& v : data) v = rng.uniform(-1.0, 1.0);
        const auto entry = [&](int r, int c, int l) -> double& { return data[(static_cast<size_t>(r) * s.width + c) * kLanes + l]; };
        for (int r = 0; r < s.rows; ++r)
            for (int c = 0; c < s.width; ++c) {
                entry(r, c, 1) *= 1e-170;
                entry(r, c, 2) *= 1e170;
                if (c < r) entry(r, c, 3) = 0.0;
                entry(r, c, 4) = entry(r % 2, c, 4);
            }
        if (s.rows > 2) entry(2, 0, 5) = std::numeric_limits<double>::quiet_NaN();
        const dytex_detail::Lanes X = dytex_detail::lanes(data.data(), s.rows, s.width);
        std::vector<std::vector<double>> before(kLanes);
        for (int l = 0; l < kLanes; ++l)
            for (int i = 0; i < s.rows * s.width; ++i) before[l].push_back(data[static_cast<size_t>(i) * kLanes + l]);
        dytex_detail::LaneTriangularization(s.rows, s.width).run(X, s.cols, s.begin, s.end);
        for (int l = 0; l < kLanes; ++l) {
            std::vector<double> got, fused = before[l], unfused = before[l];
            for (int i = 0; i < s.rows * s.width; ++i) got.push_back(data[static_cast<size_t>(i) * kLanes + l]);
            PlainTriangularization<true>::run(fused, s.rows, s.width, s.cols, s.begin, s.end);
            PlainTriangularization<false>::run(unfused, s.rows, s.width, s.cols, s.begin, s.end);
            EXPECT_TRUE(sameOrBothNan(got, fused) || sameOrBothNan(got, unfused))
                << s.rows << " x " << s.width << ", " << s.cols << " columns, rows " << s.begin << " .. " << s.end
                << ", lane " << l;
        }
    }
}

}  // namespace
