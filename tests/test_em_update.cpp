// The EM update of one component against the closed form summed video by video.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/CubeEM.h"
#include "dytex/detail/LdsMaximiser.h"
#include "support/RandomDytex.h"
#include "video/MatVid.h"

using dytex_detail::EMComponentStats;
using dytex_detail::emUpdateComponent;

namespace {

const int kN = 3, kM = 5, kTau = 6;

// Absolute difference while b's largest entry is below 1, relative above it: with |b| = 1e4 and a
// difference of 1e-6 this gives 1e-10, and with |b| = 0.2 and 1e-11 it stays 1e-11.
double maxRelDiff(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF) / std::max(1.0, cv::norm(b, cv::NORM_INF));
}

// Random statistics of the shapes the filter-smoother returns.
struct Fixture {
    int N;
    cv::Mat Y;       // tau x m x N
    cv::Mat Ymeans;  // m x N
    // The smoothed means st.X are tau x kN x N, one column of states per video, but st.Vt (tau x
    // kN x kN) and st.Vt1 (tau-1 x kN x kN) have no video index, so every video shares the same
    // covariances.
    EMComponentStats st;

    // Each Vt frame is G G', so it is positive semi-definite, while the lag covariances in Vt1 are
    // unsymmetric noise stored at index t-1 for the pair (t, t-1).
    Fixture(int N_, cv::RNG& rng) : N(N_) {
        Y = MatVid::create(kTau, kM, N, CV_64F);
        rng.fill(Y, cv::RNG::NORMAL, 3, 2);
        Ymeans = cv::Mat::zeros(kM, N, CV_64F);
        // Ymeans holds each video's average frame, which the NONZERO_YMEAN update and the closed
        // form both use.
        for (int t = 0; t < kTau; t++) Ymeans += MatVid::frame(Y, t) / kTau;
        st.X = MatVid::create(kTau, kN, N, CV_64F);
        rng.fill(st.X, cv::RNG::NORMAL, 0, 1);
        st.Vt = MatVid::create(kTau, kN, kN, CV_64F);
        st.Vt1 = MatVid::create(kTau - 1, kN, kN, CV_64F);
        for (int t = 0; t < kTau; t++) {
            cv::Mat G(kN, kN, CV_64F);
            rng.fill(G, cv::RNG::NORMAL, 0, 0.3);
            cv::Mat(G * G.t()).copyTo(MatVid::frame(st.Vt, t));
            if (t > 0) rng.fill(MatVid::frame(st.Vt1, t - 1), cv::RNG::NORMAL, 0, 0.1);
        }
    }

    // Rearranges video i's states into kN x kTau, so that column t is the state at time t and the
    // moments below become plain matrix products.
    cv::Mat Xi(int i) const {
        cv::Mat X(kN, kTau, CV_64F);
        for (int t = 0; t < kTau; t++)
            for (int a = 0; a < kN; a++) X.at<double>(a, t) = st.X.at<double>(t, a, i);
        return X;
    }
    cv::Mat Yi(int i) const {
        cv::Mat Yv(kM, kTau, CV_64F);
        for (int t = 0; t < kTau; t++)
            for (int p = 0; p < kM; p++) Yv.at<double>(p, t) = Y.at<double>(t, p, i);
        return Yv;
    }
};

// The expected parameters; r is a single number because R is COV_IID.
struct Params {
    cv::Mat C, A, Q, mu0, S0, Ymean;
    double r;
};

// The update written out as the per-video accumulation of the closed form.
Params closedForm(const Fixture& f, const std::vector<double>& z, const cv::Mat& ybar_j,
                  bool withMean) {
    // Nhat is the total weight, not N: the weights {0.9, 0.05, 0.6, 0.3} give 1.85.
    double Nhat = 0;
    for (double w : z) Nhat += w;
    // SV sums the covariances over all tau frames, SV2 drops the first frame (times 2..tau) and
    // SV1 drops the last (1..tau-1); being shared, they are added once per video with that video's
    // weight.
    cv::Mat SV = cv::Mat::zeros(kN, kN, CV_64F), SVlag = SV.clone();
    for (int t = 0; t < kTau; t++) SV += MatVid::frame(f.st.Vt, t);
    for (int t = 0; t < kTau - 1; t++) SVlag += MatVid::frame(f.st.Vt1, t);
    const cv::Mat SV2 = SV - MatVid::frame(f.st.Vt, 0), SV1 = SV - MatVid::frame(f.st.Vt, kTau - 1);

    // Phi covers all frames, phi frames 2..tau, phi1 frames 1..tau-1, Psi the lag-one cross moment
    // and eta the first state's second moment.
    cv::Mat Phi = cv::Mat::zeros(kN, kN, CV_64F), phi = Phi.clone(), phi1 = Phi.clone(),
            Psi = Phi.clone(), eta = Phi.clone();
    cv::Mat Gamma = cv::Mat::zeros(kM, kN, CV_64F), xi = cv::Mat::zeros(kN, 1, CV_64F);
    cv::Mat ysum = cv::Mat::zeros(kM, 1, CV_64F);
    double Lambda = 0;
    std::vector<cv::Mat> xbar;
    for (int i = 0; i < f.N; i++) {
        const cv::Mat X = f.Xi(i);
        cv::Mat Yt = f.Yi(i);
        // The frames are centred by the starting component's Ymean, not the new one, so Gamma and
        // Lambda depend on the mean the update starts from.
        if (withMean) Yt -= cv::repeat(ybar_j, 1, kTau);
        const cv::Mat x1 = X.col(0), xT = X.col(kTau - 1);
        const cv::Mat P = X * X.t();
        const cv::Mat P2 = P - x1 * x1.t(), P1 = P - xT * xT.t();
        // Pp sums x_t x_{t-1}' over t = 2..tau, the mean part of Psi.
        const cv::Mat Pp = X.colRange(1, kTau) * X.colRange(0, kTau - 1).t();
        Phi += z[i] * (SV + P);
        phi += z[i] * (SV2 + P2);
        phi1 += z[i] * (SV1 + P1);
        Psi += z[i] * (SVlag + Pp);
        Gamma += z[i] * Yt * X.t();
        Lambda += z[i] * Yt.dot(Yt);
        xi += z[i] * x1;
        eta += z[i] * (MatVid::frame(f.st.Vt, 0) + x1 * x1.t());
        cv::Mat xm;
        cv::reduce(X, xm, 1, cv::REDUCE_AVG);
        xbar.push_back(xm);
    }
    Params p;
    p.C = Gamma * Phi.inv();
    // r is the per-pixel residual: the weighted energy Lambda minus what C explains, divided by m
    // tau Nhat.
    p.r = (Lambda - cv::trace(Phi.inv() * Gamma.t() * Gamma)[0]) / (kM * kTau * Nhat);
    p.A = Psi * phi1.inv();
    // Q divides by (tau - 1) Nhat because only the tau - 1 transitions of each video enter phi and
    // Psi.
    p.Q = (phi - p.A * Psi.t()) / ((kTau - 1) * Nhat);
    p.mu0 = xi / Nhat;
    cv::Mat S = eta / Nhat - p.mu0 * p.mu0.t();
    // Only the diagonal of the initial covariance is kept, since S0 is COV_DIAG.
    p.S0 = S.diag().clone();
    p.Ymean = cv::Mat::zeros(kM, 1, CV_64F);
    if (withMean)
        for (int i = 0; i < f.N; i++) p.Ymean += z[i] * (f.Ymeans.col(i) - p.C * xbar[i]) / Nhat;
    return p;
}

DytexRegOptions noReg() { return DytexRegOptions(CovMatrix::COV_REG_NONE, 0, 0, 0); }

Dytex startComponent(DytexOptions::Ymean_type yopt, cv::RNG& rng) {
    return dttest::randomDytex(dttest::orthogonalModel(kN, kM, yopt), rng);
}

// The weights are copied into a column matrix and Nhat is recomputed from them, as in closedForm.
void update(Dytex& d, const Fixture& f, const std::vector<double>& z, const DytexOptions& opt,
            const DytexRegOptions& reg) {
    double Nhat = 0;
    for (double w : z) Nhat += w;
    emUpdateComponent(d, f.st, f.Y, f.Ymeans, cv::Mat(z, true), Nhat, opt, reg);
}

// r has no matrix, so its tolerance is taken relative to |r| itself.
void expectParams(const Dytex& d, const Params& p, double tol) {
    EXPECT_LE(maxRelDiff(d.C, p.C), tol);
    EXPECT_LE(maxRelDiff(d.A, p.A), tol);
    EXPECT_LE(maxRelDiff(d.Q.mtx, p.Q), tol);
    EXPECT_LE(maxRelDiff(d.mu0, p.mu0), tol);
    EXPECT_LE(maxRelDiff(d.S0.mtx, p.S0), tol);
    EXPECT_LE(maxRelDiff(d.Ymean, p.Ymean), tol);
    EXPECT_NEAR(d.R.mtx.at<double>(0), p.r, tol * std::fabs(p.r));
}

}  // namespace

TEST(EMUpdate, MatchesClosedFormForWeightedVideos) {
    for (auto yopt : {DytexOptions::ZERO_YMEAN, DytexOptions::NONZERO_YMEAN}) {
        // 1500 videos: the sums run over several blocks of videos.
        for (int N : {1, 4, 1500}) {
            // The seed differs for every (yopt, N) pair, so each case sees fresh statistics.
            cv::RNG rng(100 + N + 10 * yopt);
            Fixture f(N, rng);
            std::vector<double> z(N, 1.0);
            if (N == 4) z = {0.9, 0.05, 0.6, 0.3};
            if (N > 4)
                for (double& w : z) w = rng.uniform(0.0, 1.0);
            const DytexOptions opt(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, yopt);
            Dytex d = startComponent(yopt, rng);
            // The closed form must run before update, because it centres by d.Ymean and update
            // overwrites that member.
            const Params p = closedForm(f, z, d.Ymean, yopt == DytexOptions::NONZERO_YMEAN);
            update(d, f, z, opt, noReg());
            SCOPED_TRACE("yopt=" + std::to_string(yopt) + " N=" + std::to_string(N));
            expectParams(d, p, 1e-10);
            EXPECT_EQ(d.R.mtx.rows * d.R.mtx.cols, 1);
            EXPECT_EQ(d.R.covopt, CovMatrix::COV_IID);
            EXPECT_EQ(d.S0.mtx.rows, kN);
            EXPECT_EQ(d.S0.mtx.cols, 1);
            EXPECT_EQ(d.S0.covopt, CovMatrix::COV_DIAG);
            ASSERT_EQ(d.Ymean.rows, kM);  // a zero column in ZERO_YMEAN, not an empty matrix
        }
    }
}

// Two copies of one video at weight 0.5 give Nhat = 1 and weighted sums equal to the single
// video's, so every parameter must agree to rounding.
TEST(EMUpdate, TwoIdenticalHalfWeightedVideosEqualOne) {
    cv::RNG rng(5);
    Fixture one(1, rng);
    Fixture two(2, rng);
    // Vt and Vt1 are shared across videos, so copying them over makes the second fixture's
    // covariances match as well.
    two.st.Vt = one.st.Vt;
    two.st.Vt1 = one.st.Vt1;
    for (int i = 0; i < 2; i++) {
        for (int t = 0; t < kTau; t++) {
            for (int p = 0; p < kM; p++) two.Y.at<double>(t, p, i) = one.Y.at<double>(t, p, 0);
            for (int a = 0; a < kN; a++) two.st.X.at<double>(t, a, i) = one.st.X.at<double>(t, a, 0);
        }
        one.Ymeans.col(0).copyTo(two.Ymeans.col(i));
    }
    const DytexOptions opt(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    Dytex d1 = startComponent(DytexOptions::NONZERO_YMEAN, rng);
    Dytex d2 = d1;
    update(d1, one, {1.0}, opt, noReg());
    update(d2, two, {0.5, 0.5}, opt, noReg());
    // The single-video result is the reference that the half-weighted pair is checked against.
    Params p{d1.C, d1.A, d1.Q.mtx, d1.mu0, d1.S0.mtx, d1.Ymean, d1.R.mtx.at<double>(0)};
    expectParams(d2, p, 1e-12);
}

TEST(EMUpdate, RegularisersApplyAfterTheUpdate) {
    cv::RNG rng(6);
    Fixture f(3, rng);
    const DytexOptions opt(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::ZERO_YMEAN);
    Dytex d = startComponent(DytexOptions::ZERO_YMEAN, rng);
    // Because the floor lies above every estimate, a minimum regulariser replaces R and S0 by
    // exactly 100, so EXPECT_EQ can compare bits.
    const double floor = 100.0;  // above every variance of the fixture
    update(d, f, {1, 1, 1}, opt, DytexRegOptions(CovMatrix::COV_REG_MIN, floor, floor, floor));
    EXPECT_EQ(d.R.mtx.at<double>(0), floor);
    for (int k = 0; k < kN; k++) EXPECT_EQ(d.S0.mtx.at<double>(k), floor);
    cv::Mat ev;
    cv::eigen(d.Q.mtx, ev);
    // Q's floor acts on its eigenvalues and Q is rebuilt from them, which leaves rounding; hence a
    // tolerance of 1e-9 rather than equality.
    for (int k = 0; k < kN; k++) EXPECT_NEAR(ev.at<double>(k), floor, 1e-9);
}

TEST(EMUpdate, UnsupportedKindsLeaveTheComponentUnchanged) {
    cv::RNG rng(7);
    Fixture f(2, rng);
    // Each pair has either R not COV_IID or S0 not COV_DIAG, and every one must be rejected.
    for (auto kinds : {std::make_pair(CovMatrix::COV_FULL, CovMatrix::COV_DIAG),
                       std::make_pair(CovMatrix::COV_DIAG, CovMatrix::COV_DIAG),
                       std::make_pair(CovMatrix::COV_IID, CovMatrix::COV_FULL)}) {
        const DytexOptions opt(kN, kM, kinds.first, kinds.second, DytexOptions::ZERO_YMEAN);
        Dytex d = startComponent(DytexOptions::ZERO_YMEAN, rng);
        const Dytex before = d;
        try {
            update(d, f, {0.5, 0.5}, opt, noReg());
            ADD_FAILURE() << "accepted";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, -1);
            EXPECT_EQ(e.err, "TO DO");
        }
        // Equal data pointers show that the failed update gave no member of d a new buffer.
        EXPECT_EQ(d.C.data, before.C.data);
        EXPECT_EQ(d.A.data, before.A.data);
        EXPECT_EQ(d.R.mtx.data, before.R.mtx.data);
        EXPECT_EQ(d.Q.mtx.data, before.Q.mtx.data);
        EXPECT_EQ(d.S0.mtx.data, before.S0.mtx.data);
        EXPECT_EQ(d.mu0.data, before.mu0.data);
    }
}

// The moment solves of the closed form, by the kind of moment matrix: the status says which
// factor solved, C Phi = Gamma and A phi = Psi hold whenever one did, the residual is
// Lambda - tr(Gamma Phi^-1 Gamma') (against an SVD inverse), and a singular moment leaves the
// zero inverse's parameters.
TEST(EMUpdate, MomentSolvesReportHowTheyWent) {
    using dytex_detail::MomentSolve;
    cv::RNG rng(11);
    cv::Mat Gamma(kM, kN, CV_64F), Psi(kN, kN, CV_64F), varphi(kN, kN, CV_64F), B(kN, kN, CV_64F);
    rng.fill(Gamma, cv::RNG::NORMAL, 0, 1);
    rng.fill(Psi, cv::RNG::NORMAL, 0, 1);
    rng.fill(B, cv::RNG::NORMAL, 0, 1);
    varphi = B * B.t();
    const double Lambda = 100.0;
    // Adding the identity to B B' makes it positive definite, so the Cholesky factor succeeds.
    const cv::Mat pd = B * B.t() + cv::Mat::eye(kN, kN, CV_64F);
    // The diagonal entry -1 makes Cholesky fail while the matrix stays invertible, so LU must
    // solve it.
    const cv::Mat indefinite = (cv::Mat_<double>(kN, kN) << 2, 0, 0, 0, -1, 0, 0, 0, 3);
    // The first two rows are equal, so the matrix has rank 2 and neither factor can solve it.
    const cv::Mat singular = (cv::Mat_<double>(kN, kN) << 1, 1, 0, 1, 1, 0, 0, 0, 2);
    const struct {
        const char* name;
        cv::Mat M;
        MomentSolve solve;
    } cases[] = {{"positive definite", pd, MomentSolve::Cholesky},
                 {"indefinite", indefinite, MomentSolve::LU},
                 {"singular", singular, MomentSolve::Singular}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same matrix is passed as both Phi and phi, so both solves must report the same
        // status.
        const auto x = dytex_detail::maximiseLds(Gamma, c.M, Lambda, Psi, c.M, varphi);
        EXPECT_EQ(x.PhiSolve, c.solve);
        EXPECT_EQ(x.phiSolve, c.solve);
        EXPECT_EQ(x.singular(), c.solve == MomentSolve::Singular);
        if (c.solve == MomentSolve::Singular) {
            EXPECT_EQ(cv::countNonZero(x.C), 0);
            EXPECT_EQ(cv::countNonZero(x.A), 0);
            EXPECT_EQ(x.residual, Lambda);
            // With A zero, Q reduces to varphi.
            EXPECT_LE(maxRelDiff(x.Q, varphi), 1e-15);
            continue;
        }
        EXPECT_LE(maxRelDiff(x.C * c.M, Gamma), 1e-12);
        EXPECT_LE(maxRelDiff(x.A * c.M, Psi), 1e-12);
        cv::Mat inv;
        // An SVD inverse serves as an independent reference that does not depend on which factor
        // solved.
        cv::invert(c.M, inv, cv::DECOMP_SVD);
        const double explained = cv::trace(Gamma * inv * Gamma.t())[0];
        EXPECT_NEAR(x.residual, Lambda - explained, 1e-12 * std::max(1.0, std::fabs(explained)));
        const cv::Mat Q = varphi - x.A * Psi.t();
        // The returned Q is compared with the symmetrised formula, so an exactly symmetric result
        // passes.
        EXPECT_LE(maxRelDiff(x.Q, 0.5 * (Q + Q.t())), 1e-14);
    }
}
