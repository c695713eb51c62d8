#pragma once
#include "precisionRecall.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// Element-wise sum of two vectors of the same length.
template <typename T>
std::vector<T> operator+(const std::vector<T>& a, const std::vector<T>& b) {
    CV_Assert(a.size() == b.size());
    std::vector<T> r(a.size());
    for (size_t k = 0; k < a.size(); ++k) r[k] = a[k] + b[k];
    return r;
}

// The order of the tags in the report: the first `numProcessTags` form the group
// "Process", the rest the group "Structural".
extern const std::vector<int> printorder;
constexpr int numProcessTags = 28;

// Element-wise mean of the per-trial tables (each of the same number of levels and tags).
PRTables averageTrials(const std::vector<PRTables>& trials);

// Stops with an error naming the stored file `source`, with the advice to remove it, unless
// every table of `pr` holds `numLevels` rows of `numTags` values, each from 0 to 1.
void checkTables(const PRTables& pr, int numLevels, int numTags, const std::string& source);

// The report lines (without line ends) for the trial means `avg` of a vocabulary of 35
// tags: level-3 values per tag in `printorder`, the group means, the all-tag means at
// level 3 and at every level.
std::vector<std::string> formatReport(const std::vector<std::string>& taglist, const PRTables& avg);

// Lines of the mean number of training videos per tag over the trials, in `printorder`.
std::vector<std::string> formatTagBreakdown(const std::vector<std::string>& taglist,
                                            const std::vector<int>& avgtagdts, int numTrials);
