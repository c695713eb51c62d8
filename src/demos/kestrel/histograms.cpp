#include "histograms.h"

#include "bufferer/Bufferer.h"
#include "bufferer/StoredMixture.h"
#include "codebook.h"
#include "demos/common/groupedUnits.h"
#include "demos/common/stageUnit.h"
#include "dytex/DytexMix.h"
#include "gtruth.h"
#include "kestrelPaths.h"
#include "platInd/platInd.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"
#include "video/PatchOptions.h"

#include <functional>

void codewordHistogram(const cv::Mat& LLm, std::vector<int>& Nk, std::vector<int>& patdt) {
    CV_Assert(LLm.type() == CV_64F);
    Nk.assign(LLm.cols, 0);
    patdt.clear();
    patdt.reserve(LLm.rows);
    for (int i = 0; i < LLm.rows; ++i) {
        const double* row = LLm.ptr<double>(i);
        int best = 0;
        for (int j = 1; j < LLm.cols; ++j)
            if (row[j] > row[best]) best = j;
        ++Nk[best];
        patdt.push_back(best);
    }
}

namespace {

// The histogram of one video against the trial's codebook (with its filters), which it only
// reads.
void videoHistogram(int t, const GtruthRow& row, DytexMix& codebook, const PatchOptions& popt) {
    using namespace kestrel;
    const std::string out = histogramPath(t, videoStem(row));
    if (demos::unitDone(out, "Histogram Already Exists: ", "computing Histogram for: ", out)) return;

    const cv::Mat vid = MatVid::loaddat(videoFolder(row), "t");
    const PatchBatchExtractor pbe(vid, popt, cv::Range::all(), cv::Range::all(), cv::Range::all(),
                                  PatchBatchExtractor::CUBE_ONLY);
    progress() << "No of patches: " << pbe.loc.size() << std::endl;
    if (pbe.loc.empty())
        DT_RAISE("no patches in video " + videoFolder(row) +
                 " (shorter than the window, or every patch rejected by the "
                 "variance test); it cannot be described by codewords");

    cv::Mat LLm;
    codebook.getClasses(pbe.Ycube, LLm);
    // A patch outside the support of every codeword has no nearest one: counting it for the
    // first would be a histogram of nothing.
    const int unexplained = DytexMix::firstUnexplained(LLm);
    if (unexplained >= 0)
        DT_RAISE("no codeword of the codebook " + codebook.source + " can explain patch " +
                 std::to_string(unexplained + 1) + " of " + std::to_string(LLm.rows) + " of video " +
                 videoFolder(row) + ": every codeword gives it log-likelihood -inf");
    const int likecount = LLm.rows * LLm.cols;
    std::vector<int> Nk, patdt;
    codewordHistogram(LLm, Nk, patdt);

    Bufferer buf(out, std::ios::out | std::ios::binary);
    buf.write("likecount", likecount);
    buf.write("Nk", Nk);
    buf.write("patdt", patdt);
    buf.close();
}

}  // namespace

void generateHistogramns() {
    using namespace kestrel;
    const PatchOptions popt(winxy, winz, stepxy, stepz, PatchOptions::NORM_NONE, bkvar, 0);
    // The rows of every trial; the files were checked before the first stage.
    std::vector<GtruthRows> rows;
    std::vector<int> videos;
    for (int t = 1; t <= numTrials; ++t) {
        rows.push_back(readGtruthFile(gtruthPath(t)));
        videos.push_back(static_cast<int>(rows.back().size()));
    }

    // One unit per trial and video, in parallel; a trial's codebook and its filters are made
    // once, for its first video, and serve all of them.
    const std::function<DytexMix(int)> loadCodebook = [&](int trial) {
        const int t = trial + 1;
        PlatInd::makedir(histogramDir());
        PlatInd::makedir(histogramTrialDir(t));
        const std::string path = reducedCodebookPath(t, pooledSize(rows[trial]));
        DytexMix codebook = readCodebook(path, codewords);
        setupStoredFilters(codebook, path, tau);
        return codebook;
    };
    demos::runUnitsInGroups<DytexMix>(videos, loadCodebook, [&](int trial, int i, DytexMix& codebook) {
        videoHistogram(trial + 1, rows[trial][i], codebook, popt);
    });
}
