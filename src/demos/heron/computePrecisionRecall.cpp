/*
 * Scores every trial that has no result file yet. It reads the stored tag ranking of every listed
 * video, training videos included, and checks it. It then scores the test videos' rankings against
 * the ground truth and writes the precision, recall and F-measure tables to the trial's file. A
 * trial whose file exists is skipped, so a rerun resumes where the last run stopped.
 */
#include "heronFiles.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "precisionRecall.h"

#include "bufferer/Bufferer.h"
#include "demos/common/stageUnit.h"
#include "platInd/platInd.h"
#include "utils/raise.h"

void computePrecisionRecall() {
    using namespace heron;
    PlatInd::makedir(resultsDir());
    const Experiment ex = loadExperiment(gtruthPath(), trialPath(), numlabels);

    for (int t = 1; t <= numtrials; ++t) {
        PlatInd::makedir(resultsTrialDir(t));
        const std::string outPath = rsltPath(t);
        if (demos::unitDone(outPath, "PR Already Exist: ", "Generating PR for trial: ", outPath)) continue;

        std::vector<std::vector<int>> smnlaball;
        for (const std::string& name : ex.vlist) {
            const std::string binPath = annPath(t, name, ".bin");
            std::vector<int> smnlab;
            Bufferer in(binPath, std::ios::in | std::ios::binary);
            in.read("smnlab", smnlab);
            in.close();
            try {
                checkRanking(smnlab, numlabels, binPath);
            } catch (const cv::Exception& e) {
                // The readable annotation beside it marks the video done.
                raiseAgain(e, e.err + "; remove it and " + annPath(t, name, ".txt") +
                                  " so that the next run annotates the video anew");
            }
            // smnlaball keeps the order of vlist, so its index is the video id that testVidIds and
            // annlist use.
            smnlaball.push_back(smnlab);
        }
        const PRTables pr = scoreAnnotations(smnlaball, ex.testVidIds[t - 1], ex.annlist, ex.taglist);

        Bufferer out(outPath, std::ios::out | std::ios::binary);
        out.write("precision", pr.precision);
        out.write("recall", pr.recall);
        out.write("fmeasure", pr.fmeasure);
        out.close();
    }
}
