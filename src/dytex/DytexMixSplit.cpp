#include "dytex/DytexMix.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace {

bool listed(const std::vector<int>& list, int j) {
    return std::find(list.begin(), list.end(), j) != list.end();
}

// Largest variance that the state noise produces in the frames: the top eigenvalue of
// C Q C', computed in the small space as that of F Q F' with C = U diag(w) V', F = diag(w) V'.
double principalNoiseVariance(const Dytex& d) {
    cv::SVD svd(d.C, 0);
    cv::Mat F = cv::Mat::diag(svd.w) * svd.vt;
    cv::Mat M = F * d.Q.mtx * F.t();
    cv::Mat ev;
    cv::eigen(M, ev);
    return ev.at<double>(0);
}

}  // namespace

void DytexMix::dytex_mix_split(DytexSplitParams splitopt, int& ctg, int& csp) {
    const int K = static_cast<int>(alpha.size());
    int c1 = 1;  // 1-based source; 0 when nothing is split

    if (K != 1) {
        progress() << "*** split criteria ***\n";
        switch (splitopt.crit) {
            case DytexSplitParams::SPLITQ: {
                // A blank component has no model to decompose: it scores -1 like an ignored one.
                std::vector<double> score(K, -1.0);
                for (int j = 0; j < K; j++)
                    if (!listed(splitopt.ignore, j) && !dt[j].isempty)
                        score[j] = principalNoiseVariance(dt[j]);
                const bool none = std::all_of(score.begin(), score.end(),
                                              [](double s) { return s == -1.0; });
                if (none) {
                    progress() << "nothing to split" << std::endl;
                    c1 = 0;
                } else {
                    c1 = 1 + static_cast<int>(std::max_element(score.begin(), score.end()) -
                                              score.begin());
                }
                break;
            }
            case DytexSplitParams::SPLITP: {
                std::vector<double> w = alpha;
                // The growing learners list -1 for a split that found nothing; such entries
                // name no component and are passed over.
                for (int i : splitopt.ignore)
                    if (i >= 0 && i < K) w[i] = -1.0;
                c1 = 1 + static_cast<int>(std::max_element(w.begin(), w.end()) - w.begin());
                break;
            }
            default: DT_RAISE("TO DO");
        }
    }

    // A placeholder without a model (left by an earlier split that found nothing) cannot be copied.
    if (c1 != 0 && dt[c1 - 1].C.empty()) {
        progress() << "nothing to split" << std::endl;
        c1 = 0;
    }

    int c2 = splitopt.target;
    if (c2 == -1) {
        dt.push_back(Dytex());
        alpha.push_back(0.0);
        c2 = K + 1;
    }
    progress() << "Spliting Cluster " << c1 << " : new cluster " << c2 << std::endl;

    const int t = c2 - 1;
    if (c1 != 0) {
        const int s = c1 - 1;
        dt[t] = deepCopy(dt[s]);
        const double h = alpha[s] / 2;
        alpha[s] = h;
        alpha[t] = h;
        dytex_perturb(dt[t], splitopt.pert, splitopt.mode, splitopt.vars);
        if (splitopt.mode == DytexSplitParams::MODEP && splitopt.vars == DytexSplitParams::VARC) {
            // The source's C may be shared with copies of this mixture held elsewhere: give it
            // its own data before scaling a column in place.
            dt[s].C = dt[s].C.clone();
            dytex_perturb(dt[s], -splitopt.pert, DytexSplitParams::MODEP, DytexSplitParams::VARC);
        }
    } else {
        dt[t].isempty = true;
        alpha[t] = 0.0;
    }
    ctg = c2 - 1;
    csp = c1 - 1;
}

void DytexMix::dytex_perturb(Dytex& dtp, double pert, DytexSplitParams::Split_mode mode,
                             DytexSplitParams::Split_vars vars) {
    progress() << "perturbing C by " << pert << std::endl;
    if (mode != DytexSplitParams::MODEP) DT_RAISE("TO DO");
    if (vars != DytexSplitParams::VARC) DT_RAISE("TO DO");
    ppertC(dtp.C, dtp.S0.mtx, pert);
}

// Scales the column of C whose state component contributes the most variance to the first
// frame: score_k = |C(:,k)|^2 * S0_k.
void DytexMix::ppertC(cv::Mat& C, cv::Mat S0, double pert) {
    cv::Mat cc;
    cv::sqrt(cv::Mat((C.t() * C).diag()), cc);
    cv::Mat score = cc.mul(cc).mul(S0);
    int k = 0;
    for (int i = 1; i < score.rows; i++)
        if (score.at<double>(i) > score.at<double>(k)) k = i;
    cv::Mat col = C.col(k);
    col *= (1.0 + pert);
}
