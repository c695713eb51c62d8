#include "annotation.h"
#include "heronFiles.h"
#include "heronModels.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "utils/textFile.h"

#include "bufferer/Bufferer.h"
#include "bufferer/StoredMixture.h"
#include "demos/common/groupedUnits.h"
#include "demos/common/stageUnit.h"
#include "dytex/DytexMix.h"
#include "platInd/platInd.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"

#include <algorithm>
#include <functional>

namespace {

// Annotates video v in trial t with the trial's tag models `alltagdtm` (each with its
// filters; none when every video of the trial was annotated), which it only reads.
void annotateVideo(const Experiment& ex, int t, size_t v, std::vector<DytexMix>& alltagdtm,
                   const PatchOptions& popt) {
    using namespace heron;
    const std::string& name = ex.vlist[v];
    const std::string txtPath = annPath(t, name, ".txt");
    if (demos::unitDone(txtPath, "annotation Already exists: ", "annotating: ", txtPath)) return;

    const cv::Mat vid = MatVid::loaddat(videoPath(name), "t");
    PatchBatchExtractor pbe(vid, popt, cv::Range::all(), cv::Range::all(), cv::Range::all(),
                            PatchBatchExtractor::CUBE_ONLY);
    const int N = static_cast<int>(pbe.loc.size());
    progress() << "No of patches: " << N << std::endl;
    if (N == 0) DT_RAISE("video " + videoPath(name) + " has no patch that passes the variance test");

    // LL(p, j): log-likelihood of patch p under the mixture of tag j, the log-sum-exp
    // over the mixture's components of log weight plus component log-likelihood.
    cv::Mat LL = cv::Mat::zeros(N, numlabels, CV_64F);
    for (int j = 0; j < numlabels; ++j) {
        progress() << "computing like with tag " << j << std::endl;
        cv::Mat LLk;
        alltagdtm[j].getClasses(pbe.Ycube, LLk);
        DytexMix::logtrick(LLk.t()).reshape(1, N).copyTo(LL.col(j));
    }
    if (!someTagExplainsEveryPatch(LL)) {
        const int patch = DytexMix::firstUnexplained(LL);
        DT_RAISE("no tag model in " + tagDtmTrialDir(t) + " can explain video " + videoPath(name) +
                 ": each gives log-likelihood -inf to one of its patches" +
                 (patch >= 0 ? " (patch " + std::to_string(patch + 1) + " of " + std::to_string(N) + " under every one)"
                             : std::string()) +
                 ", so the tags cannot be ranked");
    }
    const TagRanking ranking = rankTags(LL, tau);

    Bufferer out(annPath(t, name, ".bin"), std::ios::out | std::ios::binary);
    out.write("smnlab", ranking.smnlab);
    out.write("smnval", ranking.smnval);
    out.close();

    const std::vector<int>& train = ex.trainVidIds[t - 1];
    const bool isTrain = std::find(train.begin(), train.end(), static_cast<int>(v)) != train.end();
    writeTextFile(txtPath, annotationText(name, ex.annlist[v], ex.taglist, ranking.smnlab, isTrain));
}

}  // namespace

void annotateVideos() {
    using namespace heron;
    PlatInd::makedir(annDir());
    Experiment ex = loadExperiment(gtruthPath(), trialPath(), numlabels);
    const PatchOptions popt(winxy, winz, stepxy, stepz, PatchOptions::NORM_NONE, bkvar, 0);

    // One unit per trial and video, in parallel; a trial's tag models are loaded once, for
    // its first video, and only when one of its videos still needs annotating: their
    // filters cost as much as an annotation, and every unit of an annotated trial is skipped.
    const std::function<std::vector<DytexMix>(int)> loadModels = [&](int trial) {
        const int t = trial + 1;
        PlatInd::makedir(annTrialDir(t));
        const bool annotated = std::all_of(ex.vlist.begin(), ex.vlist.end(), [&](const std::string& name) {
            return PlatInd::fexist(annPath(t, name, ".txt"));
        });
        if (annotated) return std::vector<DytexMix>();
        // The tags in parallel. Their filters refer to the components in place, so the list
        // is complete (no more reallocation) before any filter is built; every model is read
        // first, as a serial run does, so that a failure is the one it meets first.
        std::vector<DytexMix> alltagdtm(numlabels);
        runUnitsInOrder(numlabels, [&](int k) {
            alltagdtm[k] = readTagMixture(tagDtmPath(t, ex.taglist[k]));
            for (Dytex& dt : alltagdtm[k].dt) dt.vrows = dt.vcols = winxy;
        });
        runUnitsInOrder(numlabels, [&](int k) { setupStoredFilters(alltagdtm[k], tagDtmPath(t, ex.taglist[k]), tau); });
        return alltagdtm;
    };
    demos::runUnitsInGroups<std::vector<DytexMix>>(
        std::vector<int>(numtrials, static_cast<int>(ex.vlist.size())), loadModels,
        [&](int trial, int v, std::vector<DytexMix>& alltagdtm) {
            annotateVideo(ex, trial + 1, static_cast<size_t>(v), alltagdtm, popt);
        });
}
