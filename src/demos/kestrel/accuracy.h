#pragma once
#include <string>
#include <vector>

// Scoring of the predictions and the averaged report.

// Labels of the methods in report order.
extern const char* const methodLabels[];

// Percentage of correct predictions of each method: test video i of testClassIds is
// paired with prediction vector i of rslt. Raises an error naming `trial` when the trial
// has no test video or the predictions do not match the test videos in number or width.
std::vector<double> methodAccuracy(const std::vector<int>& testClassIds, const std::vector<std::vector<int>>& rslt,
                                   const std::string& trial);

// Stored predictions and accuracies read back: each raises, naming the file at `path` with
// the advice to remove it, unless every prediction is a class id from 1 to 9, or unless
// there are 8 accuracies, each a percentage from 0 to 100.
void checkPredictions(const std::vector<std::vector<int>>& rslt, const std::string& path);
void checkAccuracies(const std::vector<double>& accuracy, const std::string& path);

// The 9 report lines: the title, then per method its label, the mean percentage with two
// decimals and "%".
std::string formatAvgReport(const std::vector<double>& avgAcc);

// The stage: per trial Accuracy/trial<t>/accuracy.bin (record "accuracy").
void calculateAccuracy();

// Averages the 20 trials' accuracies and writes the report to standard output and to
// Accuracy/avgaccuracy.txt (replaced only after every trial was read).
void printAvgAccuracy();
