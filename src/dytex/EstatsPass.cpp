// The passes over the base components: expected log-likelihoods, aggregate statistics, or
// both. Blocks of kLanes base components run in parallel, each with its rows of Ell, its
// weights and its weighted sums; the sums are added up in block order, so that every aggregate
// meets its terms in the same order for any number of threads.
#include "dytex/Estats.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "dytex/hem/BlockResults.h"
#include "dytex/hem/ComponentChecks.h"
#include "dytex/hem/EstatsBlock.h"
#include "dytex/hem/HemWorkspace.h"
#include "dytex/hem/ReducedConstants.h"
#include "utils/parallelUnits.h"

namespace {

using dytex_detail::Frames;
using dytex_detail::Lanes;

// dst += s * lane l of src.
void addLane(const Frames& dst, const Lanes& src, int l, double s) {
    dytex_detail::MatrixMap d = dst[0];
    for (int r = 0; r < src.rows; ++r)
        for (int c = 0; c < src.cols; ++c) d(r, c) += s * src.at(r, c)[l];
}

// Whether base components first .. first + count - 1 have a weight other than 0 (NaN
// included) in column j of w.
bool anyWeight(const cv::Mat& w, int first, int count, int j) {
    for (int l = 0; l < count; ++l)
        if (w.at<double>(first + l, j) != 0.0) return true;
    return false;
}

// agg = total, as a matrix of its own.
void setAggregate(cv::Mat& agg, const Frames& total) {
    agg.create(total.rows, total.cols, CV_64F);
    dytex_detail::eigenView(agg) = total[0];
}

// The same for the scalar aggregate.
void setAggregate(double& agg, const Frames& total) { agg = total[0](0, 0); }

// agg / s, element by element (cv::Mat's own division multiplies by the reciprocal).
void divideAggregate(cv::Mat& agg, double s) {
    CV_Assert(agg.type() == CV_64F);
    for (int r = 0; r < agg.rows; ++r) {
        double* row = agg.ptr<double>(r);
        for (int c = 0; c < agg.cols; ++c) row[c] /= s;
    }
}
void divideAggregate(double& agg, double s) { agg /= s; }

}  // namespace

dytex_detail::ReducedCaches Estats::caches() const {
    return {dti,           dtj,           tau,           useYmean,        dtjblank,
            dtjsa_Q_Pt,    dtjsa_Q_Nt,    dtjsa_LF,      dtjsa_LtGt,      dtjsa_Kt,
            twoFilter,     dtjsa_Et,      dtjsa_Kst,     dtjsa_Fnt,       dtjsa_Knt,
            dtjsa_Mzt,     dtjsa_Mut,     dtjsa_MuMut,   dtjsa_QcW,       rtsGains,        observationBases,
            dtjsa_Szero,   dtjsa_Psij_init, dtjsa_etaj_init, dtjsa_varphij_init,
            dtjsa_Phij_init, dtjsa_phij_init, dtjsa_Q_logdet};
}

void Estats::clearAggregates() {
    const int Kr = static_cast<int>(dtj.size());
    dytex_detail::forEachAggregate(
        [&](const dytex_detail::AggregateShape&, auto& agg) {
            agg.assign(Kr, typename std::decay_t<decltype(agg)>::value_type());
        },
        *this);
}

void Estats::pass(const char* func, bool withEll, cv::Mat* weights, const RowWeights* rowWeights,
                  const cv::Mat& guess) {
    using dytex_detail::kLanes;
    using dytex_detail::BufferLoan;
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    if (withEll) Ell = cv::Mat::zeros(Kb, Kr, CV_64F);
    if (Kb == 0) return;
    const dytex_detail::ReducedConstants rc(caches(), *workspace);
    for (int i = 0; i < Kb; ++i) dytex_detail::checkBaseComponent(rc.es, i, rc, func);

    const size_t blockDoubles = dytex_detail::EstatsBlock::bufferDoubles(rc);
    const size_t sumDoubles = dytex_detail::BlockSums(nullptr, rc.n, rc.m, rc.Ka).used;
    const int blocks = (Kb + kLanes - 1) / kLanes;
    // The weighted sums of each block, from its run until they are added.
    std::vector<BufferLoan> held(blocks);
    workspace->baseBlocks(blocks);

    // The weights that tell beforehand which pairs of a block need their smoother statistics
    // (those with a weight other than 0 in some lane; the aggregates read nothing else of a
    // pair, and 0 times a finite statistic adds nothing): the weights themselves when given,
    // the guess when they follow from Ell; with neither, every pair is smoothed. Ell alone
    // needs no smoother.
    const cv::Mat* known = rowWeights ? (guess.rows == Kb && guess.cols == Kr ? &guess : nullptr) : weights;

    // Base components i of block b: rows of Ell, weights, and the weighted sums of their pair
    // statistics in base order.
    auto unit = [&](int b) {
        const int first = b * kLanes, count = std::min(kLanes, Kb - first);
        // From the running thread's own workspace: a thread runs one block at a time (while
        // it waits for a block's pairs it runs only those), so it keeps one block buffer
        // whichever reductions it works for.
        const BufferLoan work(dytex_detail::threadWorkspace().blocks, blockDoubles);
        BufferLoan sums;
        dytex_detail::EstatsBlock block(rc, work->data(), workspace->baseMoments(b));
        std::vector<char> smooth(rc.Ka, weights ? 1 : 0);
        if (known)
            for (int a = 0; a < rc.Ka; ++a) smooth[a] = anyWeight(*known, first, count, rc.active[a]);
        block.run(first, count, &smooth);
        const dytex_detail::BlockResults& res = block.results;
        for (int l = 0; l < count && withEll; ++l) {
            const int i = first + l;
            for (int j = 0; j < Kr; ++j) Ell.at<double>(i, j) = -1e300;  // blank
            for (int a = 0; a < rc.Ka; ++a)
                Ell.at<double>(i, rc.active[a]) = res.pairs[a].ell.p[l];
            if (!rowWeights) continue;
            cv::Mat rowWeight = weights->row(i);
            (*rowWeights)(i, Ell.row(i), rowWeight);
            CV_Assert(rowWeight.data == weights->ptr(i));  // filled in place
        }
        if (weights) {
            // A guess that missed: the pairs whose weight turned out other than 0 get
            // their smoother statistics now.
            std::vector<int> missed;
            for (int a = 0; a < rc.Ka; ++a)
                if (!smooth[a] && anyWeight(*weights, first, count, rc.active[a])) {
                    missed.push_back(a);
                    smooth[a] = 1;
                }
            if (!missed.empty()) block.smoothLater(missed);
            sums = BufferLoan(workspace->sums, sumDoubles);
            const dytex_detail::BlockSums bs(sums->data(), rc.n, rc.m, rc.Ka);
            for (int a = 0; a < rc.Ka; ++a) {
                const dytex_detail::PairStatistics& p = res.pairs[a];
                const dytex_detail::BlockSums::Pair& q = bs.pairs[a];
                dytex_detail::forEachAggregate(
                    [](const dytex_detail::AggregateShape&, const Frames& sum) { sum[0].setZero(); }, q);
                if (!smooth[a]) continue;  // every weight 0: nothing to add
                for (int l = 0; l < count; ++l) {
                    const double w = weights->at<double>(first + l, rc.active[a]);
                    dytex_detail::forEachAggregate(
                        [&](const dytex_detail::AggregateShape& shape, const Frames& sum,
                            const Lanes& stat) { addLane(sum, stat, l, shape.averaged(w, tau)); },
                        q, p);
                }
            }
        }
        held[b] = std::move(sums);
    };
    // The sums of the blocks, added in block order into totals laid out like them.
    const BufferLoan totals = weights ? BufferLoan(workspace->sums, sumDoubles) : BufferLoan();
    if (totals) std::fill(totals->begin(), totals->begin() + sumDoubles, 0.0);
    auto finish = [&](int b) {
        if (!held[b]) return;
        const double* sum = held[b]->data();
        double* total = totals->data();
        for (size_t k = 0; k < sumDoubles; ++k) total[k] += sum[k];
        held[b] = BufferLoan();
    };
    runUnitsWithOrderedFinish(blocks, unit, finish);
    if (!totals) return;
    const dytex_detail::BlockSums all(totals->data(), rc.n, rc.m, rc.Ka);
    for (int a = 0; a < rc.Ka; ++a) {
        const int j = rc.active[a];
        const dytex_detail::BlockSums::Pair& q = all.pairs[a];
        dytex_detail::forEachAggregate(
            [&](const dytex_detail::AggregateShape&, auto& agg, const Frames& total) {
                setAggregate(agg[j], total);
            },
            *this, q);
    }
}

void Estats::computeEll() { pass("computeEll", true, nullptr, nullptr, cv::Mat()); }

void Estats::computeAggregateStats(cv::Mat W) {
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    CV_Assert(W.type() == CV_64F && W.rows >= Kb && W.cols >= Kr);
    // Every call starts from cleared aggregates.
    clearAggregates();
    pass("computeAggregateStats", false, &W, nullptr, cv::Mat());
}

void Estats::computeEllAndAggregateStats(const RowWeights& weightsOf, const cv::Mat& guess) {
    const int Kb = static_cast<int>(dti.size());
    const int Kr = static_cast<int>(dtj.size());
    clearAggregates();
    cv::Mat w = cv::Mat::zeros(Kb, Kr, CV_64F);
    pass("computeEll", true, &w, &weightsOf, guess);
    // The aggregates were summed with the raw weights; dividing by each column's sum gives
    // the normalised weighting.
    weightTotals.assign(Kr, 0.0);
    for (int j = 0; j < Kr; ++j) {
        if (xij[j].empty()) continue;  // blank
        double& colsum = weightTotals[j];
        for (int i = 0; i < Kb; ++i) colsum += w.at<double>(i, j);
        // Divided by the sum itself: the reciprocal of a subnormal sum overflows.
        if (colsum > 0.0)
            dytex_detail::forEachAggregate(
                [&](const dytex_detail::AggregateShape&, auto& agg) { divideAggregate(agg[j], colsum); }, *this);
        else
            dytex_detail::forEachAggregate([&](const dytex_detail::AggregateShape&, auto& agg) { agg[j] *= 0.0; },
                                           *this);
    }
}
