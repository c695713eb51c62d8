// The passes over the base components: expected log-likelihoods, aggregate statistics, or
// both from one forward pass per base component.
#include "dytex/Estats.h"
#include "dytex/detail/EstatsPairs.h"

void Estats::clearAggregates() {
    const int Kr = static_cast<int>(dtj.size());
    for (std::vector<cv::Mat>* agg :
         {&xij, &etaj, &Phij, &varphij, &phij, &betaj, &Psij, &Gammaj, &gammaj})
        agg->assign(Kr, cv::Mat());
    Lambdaj.assign(Kr, 0.0);
}

void Estats::pass(const char* func, bool withEll, cv::Mat* weights, const RowWeights* rowWeights) {
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    if (withEll) Ell = cv::Mat::zeros(Kb, Kr, CV_64F);
    if (Kb == 0) return;
    dytex_detail::EstatsForward fw(*this, *workspace, func);
    dytex_detail::EllOfPairs ellOf(fw);
    dytex_detail::PairAggregator aggregator(fw);
    cv::Mat rowWeight;
    for (int i = 0; i < Kb; ++i) {
        fw.run(i);
        if (withEll) ellOf.row(Ell.ptr<double>(i));
        if (!weights) continue;
        if (rowWeights) {
            rowWeight = weights->row(i);
            (*rowWeights)(i, Ell.row(i), rowWeight);
            CV_Assert(rowWeight.data == weights->ptr(i));  // filled in place
        }
        aggregator.startBase();
        for (int a = 0; a < fw.Ka; ++a)
            aggregator.add(a, weights->at<double>(i, fw.active[a]), *this);
    }
}

void Estats::computeEll() { pass("computeEll", true, nullptr, nullptr); }

void Estats::computeAggregateStats(cv::Mat W) {
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    CV_Assert(W.type() == CV_64F && W.rows >= Kb && W.cols >= Kr);
    // Every call starts from cleared aggregates.
    clearAggregates();
    pass("computeAggregateStats", false, &W, nullptr);
}

void Estats::computeEllAndAggregateStats(const RowWeights& weightsOf) {
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    clearAggregates();
    cv::Mat w = cv::Mat::zeros(Kb, Kr, CV_64F);
    pass("computeEll", true, &w, &weightsOf);
    // The aggregates were summed with the raw weights; dividing by each column's sum gives
    // the normalised weighting.
    for (int j = 0; j < Kr; ++j) {
        if (xij[j].empty()) continue;  // blank
        double colsum = 0.0;
        for (int i = 0; i < Kb; ++i) colsum += w.at<double>(i, j);
        const double s = colsum > 0.0 ? 1.0 / colsum : 0.0;
        for (cv::Mat* agg : {&xij[j], &etaj[j], &Phij[j], &varphij[j], &phij[j], &betaj[j],
                             &Psij[j], &Gammaj[j], &gammaj[j]})
            *agg *= s;
        Lambdaj[j] *= s;
    }
}
