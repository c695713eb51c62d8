// The passes over the base components: expected log-likelihoods, aggregate statistics, or
// both. Blocks of kLanes base components run in parallel; their results are taken in base
// order, so that every sum meets its terms in the same order for any number of threads.
#include "dytex/Estats.h"
#include "dytex/detail/EstatsBlock.h"
#include "utils/parallelUnits.h"

namespace {

// dst += s * lane l of src; an empty dst takes the first contribution.
void accumulate(cv::Mat& dst, const dytex_detail::Lanes& src, int l, double s) {
    if (dst.empty()) dst = cv::Mat::zeros(src.rows, src.cols, CV_64F);
    for (int r = 0; r < src.rows; ++r) {
        double* d = dst.ptr<double>(r);
        for (int c = 0; c < src.cols; ++c) d[c] += s * src.at(r, c)[l];
    }
}

}  // namespace

void Estats::clearAggregates() {
    const int Kr = static_cast<int>(dtj.size());
    for (std::vector<cv::Mat>* agg :
         {&xij, &etaj, &Phij, &varphij, &phij, &betaj, &Psij, &Gammaj, &gammaj})
        agg->assign(Kr, cv::Mat());
    Lambdaj.assign(Kr, 0.0);
}

void Estats::pass(const char* func, bool withEll, cv::Mat* weights, const RowWeights* rowWeights) {
    using dytex_detail::kLanes;
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    if (withEll) Ell = cv::Mat::zeros(Kb, Kr, CV_64F);
    if (Kb == 0) return;
    const dytex_detail::ReducedConstants rc(*this, *workspace);
    for (int i = 0; i < Kb; ++i) dytex_detail::checkBaseComponent(*this, i, rc, func);

    const size_t bufferDoubles = dytex_detail::EstatsBlock::bufferDoubles(rc);
    const int blocks = (Kb + kLanes - 1) / kLanes;
    // The buffer of each block from its run until its results are taken.
    std::vector<dytex_detail::HemWorkspace::Buffer*> held(blocks, nullptr);
    auto unit = [&](int b) {
        dytex_detail::HemWorkspace::Buffer* buffer = workspace->take(bufferDoubles);
        try {
            dytex_detail::EstatsBlock block(rc, buffer->data());
            block.run(b * kLanes, std::min(kLanes, Kb - b * kLanes));
        } catch (...) {
            workspace->giveBack(buffer);
            throw;
        }
        held[b] = buffer;
    };
    // Base component i's row of Ell, its weights and its pair statistics added to the
    // aggregates, in base order.
    cv::Mat rowWeight;
    auto finish = [&](int b) {
        const dytex_detail::BlockResults results(held[b]->data(), rc.n, rc.m, rc.Ka);
        for (int l = 0; l < std::min(kLanes, Kb - b * kLanes); ++l) {
            const int i = b * kLanes + l;
            if (withEll) {
                for (int j = 0; j < Kr; ++j) Ell.at<double>(i, j) = -1e300;  // blank
                for (int a = 0; a < rc.Ka; ++a)
                    Ell.at<double>(i, rc.active[a]) = results.pairs[a].ell.p[l];
            }
            if (!weights) continue;
            if (rowWeights) {
                rowWeight = weights->row(i);
                (*rowWeights)(i, Ell.row(i), rowWeight);
                CV_Assert(rowWeight.data == weights->ptr(i));  // filled in place
            }
            for (int a = 0; a < rc.Ka; ++a) {
                const int j = rc.active[a];
                const double w = weights->at<double>(i, j);
                const dytex_detail::PairStatistics& s = results.pairs[a];
                Lambdaj[j] += w * s.Lambdaj.p[l] / tau;
                accumulate(xij[j], s.xij, l, w);
                accumulate(etaj[j], s.etaj, l, w);
                accumulate(gammaj[j], results.gammaj, l, w / tau);
                accumulate(Phij[j], s.Phij, l, w / tau);
                accumulate(varphij[j], s.varphij, l, w / (tau - 1));
                accumulate(phij[j], s.phij, l, w / (tau - 1));
                accumulate(betaj[j], s.betaj, l, w / tau);
                accumulate(Psij[j], s.Psij, l, w / (tau - 1));
                accumulate(Gammaj[j], s.Gammaj, l, w / tau);
            }
        }
        workspace->giveBack(held[b]);
        held[b] = nullptr;
    };
    try {
        runUnitsWithOrderedFinish(blocks, unit, finish);
    } catch (...) {
        for (dytex_detail::HemWorkspace::Buffer* buffer : held)
            if (buffer) workspace->giveBack(buffer);
        throw;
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
