/*
 * Builds the final text report from the per-trial precision, recall and F-measure tables stored on
 * disk, and separately prints how many training videos carry each tag on average. printResults
 * reads every trial's tables, validates them, averages them, then prints the lines and saves them.
 * tagbreakdown sums per-tag counts with the element-wise vector operator+ and leaves the division
 * by the trial count to formatTagBreakdown.
 */
#include "heronFiles.h"
#include "heronPaths.h"
#include "heronStages.h"
#include "resultsReport.h"
#include "utils/textFile.h"

#include "bufferer/Bufferer.h"

#include <iostream>

void printResults() {
    using namespace heron;
    const Experiment ex = loadExperiment(gtruthPath(), trialPath(), numlabels);

    // Every trial's tables are read and checked before the report is replaced.
    std::vector<PRTables> trials(numtrials);
    for (int t = 1; t <= numtrials; ++t) {
        Bufferer in(rsltPath(t), std::ios::in | std::ios::binary);
        in.read("precision", trials[t - 1].precision);
        in.read("recall", trials[t - 1].recall);
        in.read("fmeasure", trials[t - 1].fmeasure);
        in.close();
        // Every table must have numlabels levels of numlabels tags, one level per possible
        // annotation length.
        checkTables(trials[t - 1], numlabels, numlabels, rsltPath(t));
    }

    std::string report;
    for (const std::string& line : formatReport(ex.taglist, averageTrials(trials))) {
        std::cout << line << std::endl;
        report += line + "\n";
    }
    writeTextFile(resultsTxtPath(), report);
}

void tagbreakdown() {
    using namespace heron;
    Experiment ex = loadExperiment(gtruthPath(), trialPath(), numlabels);
    std::vector<int> avgtagdts(numlabels, 0);
    // Trials count from 0 here because trainVidIds is indexed directly, while printResults counts
    // from 1 to build file paths.
    for (int t = 0; t < numtrials; ++t) {
        std::vector<int> tagdts(numlabels);
        for (int k = 0; k < numlabels; ++k)
            tagdts[k] = static_cast<int>(getTagVids(ex.trainVidIds[t], ex.taglist[k], ex.annlist).size());
        avgtagdts = tagdts + avgtagdts;
    }
    for (const std::string& line : formatTagBreakdown(ex.taglist, avgtagdts, numtrials)) std::cout << line << "\n";
    std::cout.flush();
}
