#pragma once
#include <string>
#include <vector>

// Rows are annotation levels L = 1, 2, ... (index L - 1), columns the tags in vocabulary order.
using LevelTable = std::vector<std::vector<double>>;

struct PRTables {
    LevelTable precision;
    LevelTable recall;
    LevelTable fmeasure;
};

// Precision, recall and F-measure of every tag at every level L = 1 .. number of tags, for
// the test videos `testIds`, when each is annotated with the first L tags of its ranking
// `smnlaball[v]`. A video carries a tag when its ground truth names it, once however
// often it is named. The rankings of the test videos must have passed `checkRanking`.
PRTables scoreAnnotations(const std::vector<std::vector<int>>& smnlaball,
                          const std::vector<int>& testIds,
                          const std::vector<std::vector<std::string>>& annlist,
                          const std::vector<std::string>& taglist);

// Stops with an error naming `source` unless `smnlab` orders all `numTags` tag indices.
void checkRanking(const std::vector<int>& smnlab, int numTags, const std::string& source);

