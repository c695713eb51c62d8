/*
 * Scores stored class predictions per trial and averages the scores into a report.
 * calculateAccuracy reads each trial's ground truth and stored predictions, checks them, and
 * stores the per-method percentages that methodAccuracy computes. printAvgAccuracy later reads
 * those files back, checks them, averages them over the trials and writes the formatted report.
 * The two stages share only the accuracy files, so printAvgAccuracy needs an accuracy file for
 * every trial.
 */
#include "accuracy.h"

#include "bufferer/Bufferer.h"
#include "demos/common/stageUnit.h"
#include "demos/common/storedResult.h"
#include "fileContext.h"
#include "gtruth.h"
#include "kestrelPaths.h"
#include "platInd/platInd.h"
#include "utils/raise.h"
#include "utils/textFile.h"

#include <opencv2/core.hpp>

#include <iomanip>
#include <iostream>
#include <sstream>

// Label j names column j of every prediction vector and entry j of the accuracies.
const char* const methodLabels[kestrel::numMethods] = {"TF -CS-1: ", "TF -CS-3: ", "TF -SR-1: ", "TF -SR-3: ",
                                                       "IDF-CS-1: ", "IDF-CS-3: ", "IDF-SR-1: ", "IDF-SR-3: "};

std::vector<double> methodAccuracy(const std::vector<int>& testClassIds, const std::vector<std::vector<int>>& rslt,
                                   const std::string& trial) {
    using kestrel::numMethods;
    // An empty test set would make the division below a division by zero, so it is refused first.
    if (testClassIds.empty()) DT_RAISE(trial + " has no test video");
    if (rslt.size() != testClassIds.size())
        DT_RAISE(trial + ": " + std::to_string(rslt.size()) + " stored predictions for " +
                 std::to_string(testClassIds.size()) + " test videos");
    std::vector<int> correctCount(numMethods, 0);
    for (size_t i = 0; i < testClassIds.size(); ++i) {
        if (rslt[i].size() != static_cast<size_t>(numMethods))
            DT_RAISE(trial + ": prediction " + std::to_string(i) + " holds " + std::to_string(rslt[i].size()) +
                     " entries, expected 8");
        // The comparison adds 0 or 1, so a prediction counts only when it equals the test video's
        // class id exactly.
        for (int j = 0; j < numMethods; ++j) correctCount[j] += rslt[i][j] == testClassIds[i];
    }
    std::vector<double> accuracy(numMethods);
    // For example, 45 correct of 60 test videos gives 75.0.
    for (int j = 0; j < numMethods; ++j)
        accuracy[j] = static_cast<double>(correctCount[j]) / static_cast<double>(testClassIds.size()) * 100;
    return accuracy;
}

// Only the values are checked here; the number and width of the predictions are checked in
// methodAccuracy.
void checkPredictions(const std::vector<std::vector<int>>& rslt, const std::string& path) {
    for (size_t i = 0; i < rslt.size(); ++i)
        for (size_t j = 0; j < rslt[i].size(); ++j)
            if (rslt[i][j] < 1 || rslt[i][j] > kestrel::numClasses)
                demos::refuseStoredFile(path, "prediction " + std::to_string(j + 1) + " of test video " +
                                                  std::to_string(i + 1) + " is class " + std::to_string(rslt[i][j]) +
                                                  ", not a class id from 1 to " + std::to_string(kestrel::numClasses));
}

void checkAccuracies(const std::vector<double>& accuracy, const std::string& path) {
    using kestrel::numMethods;
    if (accuracy.size() != static_cast<size_t>(numMethods))
        demos::refuseStoredFile(path, "\"accuracy\" holds " + std::to_string(accuracy.size()) + " entries, expected " +
                                          std::to_string(numMethods));
    // Percentages of correct predictions.
    for (int j = 0; j < numMethods; ++j)
        if (!demos::inRange(accuracy[j], 0.0, 100.0))
            demos::refuseStoredFile(path, demos::outOfRange("the accuracy of method " + std::to_string(j + 1) + " (" +
                                                                std::string(methodLabels[j]).substr(0, 8) + ")",
                                                            accuracy[j], 0, 100));
}

std::string formatAvgReport(const std::vector<double>& avgAcc) {
    std::ostringstream os;
    // Fixed-point with two decimals, so 75 prints as 75.00%.
    os << "Average Results for different Methods:\n" << std::fixed << std::setprecision(2);
    for (int j = 0; j < kestrel::numMethods; ++j) os << methodLabels[j] << avgAcc[j] << "%\n";
    return os.str();
}

void calculateAccuracy() {
    using namespace kestrel;
    PlatInd::makedir(accuracyDir());
    for (int t = 1; t <= numTrials; ++t) {
        PlatInd::makedir(accuracyTrialDir(t));
        const std::string out = accuracyPath(t);
        // Each trial is its own unit, so removing one trial's accuracy file recomputes only that
        // trial.
        if (demos::unitDone(out, "Accuracy file Already Exists: ", "Computing Accuracy: ", out)) continue;

        std::vector<int> testClassIds;
        // Test rows keep their order in the ground-truth file, and that order must match the
        // stored predictions, because methodAccuracy pairs them by index.
        for (const GtruthRow& row : readGtruthFile(gtruthPath(t)))
            if (isTestRow(row)) testClassIds.push_back(classOf(row));

        std::vector<std::vector<int>> rslt;
        withFileContext(nnResultPath(t), [&] {
            Bufferer in(nnResultPath(t), std::ios::in | std::ios::binary);
            in.read("results", rslt);
            in.close();
        });
        // Class ids are checked before scoring, so a damaged prediction file is refused by name
        // instead of yielding a wrong accuracy.
        checkPredictions(rslt, nnResultPath(t));

        const std::vector<double> accuracy = methodAccuracy(testClassIds, rslt, trialName(t));
        // The output is opened only after every check and the scoring have passed, so a failing
        // trial leaves no new accuracy file.
        Bufferer buf(out, std::ios::out | std::ios::binary);
        buf.write("accuracy", accuracy);
        buf.close();
    }
}

void printAvgAccuracy() {
    using namespace kestrel;
    std::vector<double> avgAcc(numMethods, 0.0);
    for (int t = 1; t <= numTrials; ++t) {
        std::vector<double> accuracy;
        withFileContext(accuracyPath(t), [&] {
            Bufferer in(accuracyPath(t), std::ios::in | std::ios::binary);
            in.read("accuracy", accuracy);
            in.close();
        });
        checkAccuracies(accuracy, accuracyPath(t));
        // Every trial's file must exist and pass checkAccuracies before anything is printed; the
        // sum is divided by numTrials once at the end.
        for (int j = 0; j < numMethods; ++j) avgAcc[j] += accuracy[j];
    }
    for (double& a : avgAcc) a /= numTrials;

    const std::string report = formatAvgReport(avgAcc);
    std::cout << report << std::flush;
    // The file is written after the report has gone to standard output.
    writeTextFile(avgReportPath(), report);
}
