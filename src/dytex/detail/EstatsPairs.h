#pragma once
// What the HEM statistics make of one base component's forward moments (EstatsForward):
// its row of expected log-likelihoods (EstatsEll.cpp) and its pair statistics for the
// aggregates (EstatsAggregate.cpp). Both keep their work storage between base components.
#include <opencv2/core.hpp>

#include <vector>

#include "dytex/Estats.h"
#include "dytex/detail/EstatsForward.h"
#include "dytex/detail/EstatsSmall.h"

namespace dytex_detail {

class EllOfPairs {
public:
    explicit EllOfPairs(const EstatsForward& fw);
    // ell[j], j = 0..Kr-1, for the base component of the forward pass's last run: the
    // expected log-likelihood of its sequences under reduced component j, -1e300 for a
    // blank one.
    void row(double* ell);

private:
    const EstatsForward& fw;
    RowMatrix WC, IMWC;  // (tau n) x n: W_t C2'C1/r2 and (I - M W_t) C2'C1/r2, all steps
    RowMatrix U, UC, UM;  // tau x n: rows u_t = W_t C2'd/r2, (C2'C1/r2)' u_t, M u_t
    RowMatrix B1;         // n x n
    Eigen::VectorXd tmp;  // n
};

class PairAggregator {
public:
    explicit PairAggregator(const EstatsForward& fw);
    // Adds w times the smoother statistics of the pair (base of the last run, active reduced
    // component a) to entry j = fw.active[a] of the aggregates of es.
    void add(int a, double w, Estats& es);
    // The observation moments of the base component of the last run; once per run, before add.
    void startBase();

private:
    const EstatsForward& fw;
    int n, m, tau;
    std::vector<cv::Mat> sumLG;  // per active a, n x m: sum_t L_t G_t
    // Observation moments of the base component.
    cv::Mat ut, uts, gam;
    double utnorm = 0.0, Ut_init = 0.0;
    // Backward pass of one pair.
    RowMatrix LGCM, RJ, LL, S, OX, OXnext, Sig, HS, dP;
    Eigen::VectorXd xtb, xtbNext, xx;
    cv::Mat sxij, setaj, sPhij, svarphij, sphij, sPsij, sbetaj, SG, Gam;
};

}  // namespace dytex_detail
