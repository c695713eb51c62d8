// The reduced components' constants of the HEM statistics (ReducedConstants): against their
// definitions in long double, from the filter caches they are made of, for components that
// run in lanes (a positive observation variance) and one at a time (variance zero), in full,
// partial and mixed blocks; and the same bits for a component whatever shares its block.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dytex/Estats.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/hem/ReducedCacheLanes.h"
#include "dytex/hem/ReducedConstants.h"
#include "support/RandomDytex.h"
#include "support/ThreadCount.h"

using dttest::hemModel;
using dttest::randomDytex;
using dytex_detail::ReducedConstants;

namespace {

using LMat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

template <class M>
LMat longOf(const M& x) {
    return x.template cast<long double>();
}
LMat longOf(const cv::Mat& x) { return longOf(dytex_detail::eigenView(x)); }
LMat frameOf(const cv::Mat& cube, int t) { return longOf(dytex_detail::eigenFrame(cube, t)); }

// Largest difference relative to the larger of 1 and the largest entry of `want`.
double relErr(const LMat& got, const LMat& want) {
    const long double scale = std::max<long double>(1.0L, want.cwiseAbs().maxCoeff());
    return static_cast<double>((got - want).cwiseAbs().maxCoeff() / scale);
}

struct Case {
    const char* name;
    int n, m, Kr;
    std::vector<int> zeroR, blank;  // reduced components with r = 0, and blank ones
};

// Kr reduced components of the case, with one base component for the statistics object.
struct Components {
    std::vector<Dytex> base, reduced;
    explicit Components(const Case& c) {
        base.push_back(randomDytex(hemModel(c.n, c.m, true), 5));
        for (int j = 0; j < c.Kr; ++j) {
            reduced.push_back(randomDytex(hemModel(c.n, c.m, true), 300 + 7 * j));
            // Observation variances of different sizes, so that lanes mixed up show.
            reduced.back().R.mtx.at<double>(0, 0) = 0.05 * (j + 1);
        }
        for (int j : c.zeroR) reduced[j].R.mtx.setTo(0.0);
        for (int j : c.blank) reduced[j].isempty = true;
    }
};

// Every constant of active component a at step t, in one row of numbers.
std::vector<double> constantsOf(const ReducedConstants& rc, int a, int t) {
    std::vector<double> v;
    for (const dytex_detail::Frames* f : {&rc.Kk, &rc.KkKk, &rc.IKC, &rc.Ms, &rc.EKk, &rc.Xs, &rc.Ys, &rc.K33}) {
        const auto x = rc.at(*f, a, t);
        v.insert(v.end(), x.data(), x.data() + x.size());
    }
    v.push_back(rc.trKs[0](a, t));
    for (const dytex_detail::Frames* f : {&rc.U2, &rc.R2, &rc.sumLG}) {
        const auto x = (*f)[a];
        v.insert(v.end(), x.data(), x.data() + x.size());
    }
    return v;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

const Case kCases[] = {
    {"a full and a partial block", 4, 7, 11, {}, {}},
    {"a block mixed with r = 0 and a blank component", 4, 3, 11, {2}, {5}},
    {"fewer pixels than states, one partial block", 5, 2, 3, {}, {1}},
};

}  // namespace

// With S_t = R2 P_t R2' + r2 I: K_t = Kk_t U2', KkKk_t = Kk_t Kk_t', IKC_t = I - K_t C2,
// EKk_t = E_t K_t U2, M_t = I - J_t A2; X_t whitens S_t (X_t S_t X_t' = I, X_t lower
// triangular), Y_t = X_t R2, K33_t = R2' S_t^-1 R2 and trKs = tr S_t^-1.
TEST(ReducedConstants, MatchTheirDefinitionsInEveryKindOfBlock) {
    const int tau = 4;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Components comps(c);
        dytex_detail::HemWorkspace ws;
        Estats es(comps.base, comps.reduced, tau, true, ws);
        const ReducedConstants rc(es.caches(), ws);
        ASSERT_EQ(rc.Ka, c.Kr - static_cast<int>(c.blank.size()));
        const int n = c.n, k = std::min(c.n, c.m);
        for (int a = 0; a < rc.Ka; ++a) {
            const int j = rc.active[a];
            SCOPED_TRACE(cv::format("reduced component %d", j));
            const Dytex& dt = comps.reduced[j];
            const long double r2 = dt.R.mtx.at<double>(0, 0);
            ASSERT_EQ(rc.r2[a], static_cast<double>(r2));
            const LMat C2 = longOf(dt.C), A2 = longOf(dt.A);
            const LMat U2 = longOf(rc.U2[a]), R2 = longOf(rc.R2[a]);
            // C2 = U2 R2 with orthonormal U2.
            EXPECT_LT(relErr(U2.transpose() * U2, LMat::Identity(k, k)), 1e-14);
            EXPECT_LT(relErr(U2 * R2, C2), 1e-14);
            LMat sumLG = LMat::Zero(n, c.m);
            for (int t = 0; t < tau; ++t) {
                SCOPED_TRACE(cv::format("step %d", t));
                const LMat K = frameOf(es.dtjsa_Kt[j], t), LtGt = frameOf(es.dtjsa_LtGt[j], t);
                const LMat J = frameOf(es.rtsGains[j], t), P = frameOf(es.dtjsa_Q_Pt[j], t);
                sumLG += LtGt;
                const LMat I = LMat::Identity(n, n);
                const LMat Kk = K * U2;
                EXPECT_LT(relErr(longOf(rc.at(rc.Kk, a, t)), Kk), 1e-14);
                EXPECT_LT(relErr(longOf(rc.at(rc.KkKk, a, t)), Kk * Kk.transpose()), 1e-14);
                EXPECT_LT(relErr(longOf(rc.at(rc.IKC, a, t)), I - K * C2), 1e-13);
                EXPECT_LT(relErr(longOf(rc.at(rc.EKk, a, t)), LtGt * U2), 1e-14);
                EXPECT_LT(relErr(longOf(rc.at(rc.Ms, a, t)), I - J * A2), 1e-14);

                LMat S = R2 * P * R2.transpose();
                S.diagonal().array() += r2;
                const LMat Sinv = S.llt().solve(LMat::Identity(k, k));
                const LMat X = longOf(rc.at(rc.Xs, a, t));
                EXPECT_EQ(X.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().cwiseAbs().maxCoeff(), 0.0L);
                EXPECT_LT(relErr(X * S * X.transpose(), LMat::Identity(k, k)), 1e-13);
                EXPECT_LT(relErr(longOf(rc.at(rc.Ys, a, t)), X * R2), 1e-13);
                EXPECT_LT(relErr(longOf(rc.at(rc.K33, a, t)), R2.transpose() * Sinv * R2), 1e-12);
                EXPECT_LT(std::abs(rc.trKs[0](a, t) - static_cast<double>(Sinv.trace())),
                          1e-12 * static_cast<double>(Sinv.trace()));
            }
            EXPECT_LT(relErr(longOf(rc.sumLG[a]), sumLG), 1e-14);
        }
    }
}

// A component's constants are the same bits alone, in a full or partial block beside others,
// after a component with r = 0, and on any number of threads.
TEST(ReducedConstants, SameBitsForAComponentWhateverSharesItsBlock) {
    const int tau = 3;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Components comps(c);
        dytex_detail::HemWorkspace ws1, ws4;
        Estats es1(comps.base, comps.reduced, tau, true, ws1);
        Estats es4(comps.base, comps.reduced, tau, true, ws4);
        std::unique_ptr<ReducedConstants> one, four;
        {
            dttest::ThreadCount threads(1);
            one = std::make_unique<ReducedConstants>(es1.caches(), ws1);
        }
        {
            dttest::ThreadCount threads(4);
            four = std::make_unique<ReducedConstants>(es4.caches(), ws4);
        }
        for (int a = 0; a < one->Ka; ++a) {
            const int j = one->active[a];
            // Its caches by the same path: beside copies of itself, enough for lanes, where they
            // ran in lanes; alone where they ran one at a time.
            std::vector<Dytex> single(es1.laneCached[j] ? dytex_detail::kFewestLaneComponents : 1, comps.reduced[j]);
            dytex_detail::HemWorkspace wsAlone;
            Estats esAlone(comps.base, single, tau, true, wsAlone);
            const ReducedConstants alone(esAlone.caches(), wsAlone);
            for (int t = 0; t < tau; ++t) {
                const std::vector<double> want = constantsOf(alone, 0, t);
                EXPECT_TRUE(sameBits(constantsOf(*one, a, t), want)) << "component " << j << " step " << t;
                EXPECT_TRUE(sameBits(constantsOf(*four, a, t), want)) << "component " << j << " step " << t << ", 4 threads";
            }
        }
    }
}
