#include "heronFiles.h"
#include "heronModels.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "tagPool.h"

#include "bufferer/Bufferer.h"
#include "demos/common/stageUnit.h"
#include "platInd/platInd.h"
#include "utils/parallelUnits.h"
#include "utils/utils.h"

namespace {

// The model of tag k in trial t: the pooled base mixtures of the trial's training videos that
// carry the tag, reduced by HEM. `ex` is only read (getTagVids takes its lists by reference).
void learnTagModel(Experiment& ex, int t, int k) {
    using namespace heron;
    // Made by every unit of the trial, since any of them may come first.
    PlatInd::makedir(tagDtmTrialDir(t));
    const std::string& tag = ex.taglist[k];
    const std::string outPath = tagDtmPath(t, tag);
    if (demos::unitDone(outPath, "Tag model Already exists: ", "Learning Tag model: ", outPath)) {
        // Trusted only once it fits: the annotation uses it.
        readTagMixture(outPath);
        return;
    }

    // Every component of the base mixtures of the training videos that carry the tag.
    std::vector<DytexMix> bases;
    for (int v : getTagVids(ex.trainVidIds[t - 1], tag, ex.annlist))
        bases.push_back(readBaseMixture(baseDtmPath(ex.vlist[v])));
    DytexMix pooled = poolMixtures(bases);

    DytexRegOptions ropt(CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN, 0.01,
                         CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_ADD, 0.999);
    HEMOptions hopt(tagK, ropt, 1e-4, DytexOptions::NONZERO_YMEAN, HEMOptions::COMPACT);
    for (int count = 1; count <= tagK; count *= 2) hopt.splitOpt.sched.push_back(count);

    timerOn();
    DytexMix reduced = pooled.reduceWithSplitting(hopt);
    progress() << "Total Time Taken :" << timerOff() / 1000.0 << std::endl;

    Bufferer out(outPath, std::ios::out | std::ios::binary);
    out.write(reduced);
    out.close();
}

}  // namespace

void learnTagDTM() {
    using namespace heron;
    PlatInd::makedir(tagDtmDir());
    Experiment ex = loadExperiment(gtruthPath(), trialPath(), numlabels);

    // One unit per trial and tag, trial by trial, in parallel.
    runUnitsInOrder(numtrials * numlabels, [&](int unit) {
        const int t = unit / numlabels + 1, k = unit % numlabels;
        learnTagModel(ex, t, k);
        if (k == numlabels - 1) progress() << std::endl;  // the end of the trial
    });
}
