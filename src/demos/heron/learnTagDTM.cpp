#include "heronFiles.h"
#include "heronModels.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "tagPool.h"

#include "bufferer/Bufferer.h"
#include "platInd/platInd.h"
#include "utils/utils.h"

#include <iostream>

void learnTagDTM() {
    using namespace heron;
    PlatInd::makedir(tagDtmDir());
    Experiment ex = loadExperiment(gtruthPath(), trialPath(), numlabels);

    for (int t = 1; t <= numtrials; ++t) {
        PlatInd::makedir(tagDtmTrialDir(t));
        for (int k = 0; k < numlabels; ++k) {
            const std::string& tag = ex.taglist[k];
            const std::string outPath = tagDtmPath(t, tag);
            if (PlatInd::fexist(outPath)) {
                std::cout << "Tag model Already exists: " << outPath << std::endl;
                // Trusted only once it fits: the annotation uses it.
                readTagMixture(outPath);
                continue;
            }
            std::cout << "Learning Tag model: " << outPath << std::endl;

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
            std::cout << "Total Time Taken :" << timerOff() / 1000.0 << std::endl;

            Bufferer out(outPath, std::ios::out | std::ios::binary);
            out.write(reduced);
            out.close();
        }
        std::cout << std::endl;
    }
}
