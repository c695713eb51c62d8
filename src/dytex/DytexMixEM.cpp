#include "dytex/DytexMix.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "dytex/DytexMixEMSteps.h"
#include "utils/parallelUnits.h"
#include "video/MatVid.h"

namespace {

// Writes video i (frames x rows x columns, CV_64F) into slot i of the tau x m x N cube: element
// (t, p, i) is pixel p of frame t, pixels of a frame taken column by column.
void putVideo(const cv::Mat& vid, int i, cv::Mat& cube) {
    const int tau = vid.size[0], H = vid.size[1], W = vid.size[2];
    for (int t = 0; t < tau; t++)
        for (int y = 0; y < H; y++) {
            const double* row = vid.ptr<double>(t, y);
            for (int x = 0; x < W; x++) cube.ptr<double>(t, x * H + y)[i] = row[x];
        }
}

// The row i of Z holds the posteriors of video i; the label is the first largest one.
void labelsFromPosteriors(const cv::Mat& Z, std::vector<int>& labels) {
    labels.clear();
    for (int i = 0; i < Z.rows; i++) {
        const double* z = Z.ptr<double>(i);
        int best = 0;
        for (int j = 1; j < Z.cols; j++)
            if (z[j] > z[best]) best = j;
        labels.push_back(best + 1);
    }
}

}  // namespace

void DytexMix::runEM(const std::vector<cv::Mat>& Yin, const EMOptions& emopt) {
    const bool quiet = emopt.verbose == EMOptions::QUITE;
    const bool compact = emopt.verbose == EMOptions::COMPACT;
    const bool verbose = emopt.verbose == EMOptions::VERBOSE;

    // --- preparation ---
    classes.clear();
    CV_Assert(!Yin.empty());
    const int N = static_cast<int>(Yin.size());
    const double MINPROB = 1.0 / (2.0 * N);
    const bool withMean = opt.Yopt == DytexOptions::NONZERO_YMEAN;

    if (!quiet) progress() << "Converting images..." << std::endl;
    cv::Mat Ycube, Ymeans;
    int tau = 0, m = 0;
    for (int i = 0; i < N; i++) {
        const cv::Mat& vid = Yin[i];
        if (vid.dims != 3 || vid.type() != CV_64F)
            CV_Error(cv::Error::StsBackTrace, "runEM: video " + std::to_string(i) +
                                              " is not a three-dimensional CV_64F volume");
        if (i == 0) {
            tau = vid.size[0];
            m = vid.size[1] * vid.size[2];
            // The transition update divides by tau - 1.
            if (tau < 2)
                CV_Error(cv::Error::StsBackTrace, "runEM: videos need at least 2 frames, got " +
                                                  std::to_string(tau));
            Ycube = MatVid::create(tau, m, N, CV_64F);
            if (withMean) Ymeans.create(m, N, CV_64F);
        } else if (vid.size[0] != tau) {
            CV_Error(cv::Error::StsBackTrace, "Y has videos with different lengths!");
        }
        if (vid.size[1] * vid.size[2] != m)
            CV_Error(cv::Error::StsBackTrace, "runEM: video " + std::to_string(i) +
                                              " has a different frame size than video 0");
        putVideo(vid, i, Ycube);
    }
    if (withMean) {
        // Temporal mean frame of every video, one column each.
        Ymeans.setTo(0.0);
        for (int t = 0; t < tau; t++) Ymeans += MatVid::frame(Ycube, t);
        Ymeans *= 1.0 / tau;
    }

    if (dt.empty()) {
        if (!quiet) progress() << "Initializing First DT with Sub-optimal: " << std::endl;
        std::vector<int> all(N);
        for (int i = 0; i < N; i++) all[i] = i;
        dt.push_back(initcluster_doretto(extractY(Ycube, all), opt));
        alpha.assign(1, 1.0);
    }

    const int K = static_cast<int>(dt.size());
    CV_Assert(static_cast<int>(alpha.size()) == K);
    // A blank component is skipped: it may be a placeholder that holds no model at all.
    for (int j = 0; j < K; j++) {
        if (dt[j].isempty) continue;
        dt[j].setRegularizer(emopt.regopt);
        dt[j].regularize(false);
    }

    std::vector<char> blank(K, 0);
    for (int j = 0; j < K; j++) blank[j] = dt[j].isempty ? 1 : 0;
    std::vector<std::vector<int>> lastclasses(5, std::vector<int>(N, 0));
    int lastclassesind = 0;
    std::vector<double> L(static_cast<size_t>(std::max(emopt.maxiter, 0)) + 1, 0.0);
    const std::clock_t start = std::clock();

    std::vector<EMComponentStats> stats(K);
    cv::Mat LL(N, K, CV_64F), Z(N, K, CV_64F);
    cv::Mat Lj;

    for (int k = 0;; k++) {
        if (verbose) {
            progress() << "***** iter " << k << " *****" << std::endl;
            progress() << "E-Step: Running Kalman filter: ";
        }

        // --- E-step: every component scores all videos in one filter-smoother pass ---
        for (int j = 0; j < K; j++) {
            if (verbose) progress() << j << " ";
            // Components without a learned model (blank on entry, or a failed refill) are
            // never filtered; their posterior is zero either way.
            if (blank[j] || dt[j].isempty) {
                LL.col(j).setTo(-1e300);
                stats[j] = EMComponentStats();
                continue;
            }
            emSmoothComponent(dt[j], Ycube, withMean, stats[j], Lj);
            const double logw = std::log(alpha[j]);
            for (int i = 0; i < N; i++) LL.at<double>(i, j) = Lj.at<double>(0, i) + logw;
        }

        // Posteriors, normalised in the log domain.
        const double Lk = emPosteriors(LL, Z);
        L[k] = Lk;
        if (verbose) progress() << std::endl;
        if (!std::isfinite(Lk)) {
            std::ostringstream msg;
            msg << "runEM: the data log-likelihood is not finite (" << Lk << ") at iteration " << k;
            CV_Error(cv::Error::StsBackTrace, msg.str());
        }

        labelsFromPosteriors(Z, classes);

        double dL, pL;
        if (k == 0) {
            dL = pL = DBL_MAX;
        } else {
            dL = L[k] - L[k - 1];
            pL = std::fabs(dL / L[k - 1]);
        }

        // Label changes against the last four iterations, oldest first.
        lastclasses[lastclassesind] = classes;
        int dclass[5];
        for (int s = 0; s < 5; s++) {
            dclass[s] = 0;
            for (int i = 0; i < N; i++)
                if (lastclasses[s][i] != lastclasses[lastclassesind][i]) dclass[s]++;
        }
        std::ostringstream dclassstr;
        for (int s = lastclassesind + 1; s < 5; s++) dclassstr << dclass[s] << " ";
        for (int s = 0; s < lastclassesind; s++) dclassstr << dclass[s] << " ";
        lastclassesind = (lastclassesind + 1) % 5;

        if (compact)
            progress() << "iter= " << k + 1 << "; " << "L= " << L[k] << " (pL= " << pL << ")"
                      << "; " << "dclass = " << dclassstr.str() << ";  " << std::endl;
        else if (verbose)
            progress() << "dclass = " << dclassstr.str() << std::endl;

        if (dL < 0) progress() << "WARNING -- change in log likelihood is negative???" << std::endl;

        const char* stopMsg = nullptr;
        if (k >= emopt.maxiter) stopMsg = "***** done -- max iter reached\n";
        if (dL >= 0 && pL < emopt.termvalue)
            stopMsg = "***** done -- small percent change in data likelihood\n";
        if (stopMsg) {
            if (compact) progress() << "\n";
            if (!quiet) progress() << stopMsg << std::endl;
            break;
        }

        // --- M-step ---
        cv::Mat Nhat;
        cv::reduce(Z, Nhat, 0, cv::REDUCE_SUM);  // 1 x K
        for (int j = 0; j < K; j++) alpha[j] = Nhat.at<double>(0, j) / N;
        for (int j = 0; j < K; j++) {
            // A component that was not filtered has no statistics to be re-estimated from.
            if (alpha[j] <= MINPROB || stats[j].X.empty()) {
                blank[j] = 1;
                dt[j].isempty = true;
                if (!quiet) progress() << "blank";
            } else {
                emUpdateComponent(dt[j], stats[j], Ycube, Ymeans, Z.col(j).clone(),
                                  Nhat.at<double>(0, j), opt, emopt.regopt);
            }
        }
        if (verbose) progress() << std::endl;

        // Refill every collapsed component by splitting another one into its slot.
        for (int j = 0; j < K; j++) {
            if (!blank[j]) continue;
            if (!quiet) progress() << "Cluster " << j << "Is blank" << std::endl;
            const DytexSplitParams sp =
                DytexSplitParams::withCriteriaOf(emopt.emptySplitOpt, j + 1);
            int ctg, csp;
            dytex_mix_split(sp, ctg, csp);
            blank[j] = 0;
        }

        if (verbose)
            progress() << "Elapsed Time: " << static_cast<long long>(std::clock() - start)
                      << std::endl;
    }

    if (!quiet) {
        progress() << "alpha= ";
        for (double a : alpha) progress() << a << "  ";
        progress() << std::endl;
    }
}
