#include "precisionRecall.h"

#include "heronFiles.h"
#include "utils/raise.h"

#include <opencv2/core.hpp>

void checkRanking(const std::vector<int>& smnlab, int numTags, const std::string& source) {
    if (static_cast<int>(smnlab.size()) != numTags)
        DT_RAISE(source + ": the ranking holds " + std::to_string(smnlab.size()) + " tags instead of " +
                 std::to_string(numTags));
    std::vector<bool> seen(numTags, false);
    for (int k : smnlab) {
        if (k < 0 || k >= numTags || seen[k])
            DT_RAISE(source + ": the ranking is not an order of the " + std::to_string(numTags) + " tags (entry " +
                     std::to_string(k) + ")");
        seen[k] = true;
    }
}

PRTables scoreAnnotations(const std::vector<std::vector<int>>& smnlaball,
                          const std::vector<int>& testIds,
                          const std::vector<std::vector<std::string>>& annlist,
                          const std::vector<std::string>& taglist) {
    const int numTags = static_cast<int>(taglist.size());

    // rank[i][k]: position of tag k in the ranking of the i-th test video;
    // carries[i][k]: whether that video's ground truth names tag k.
    std::vector<std::vector<int>> rank(testIds.size(), std::vector<int>(numTags));
    std::vector<std::vector<bool>> carries(testIds.size(), std::vector<bool>(numTags));
    std::vector<int> c(numTags, 0);  // test videos that carry the tag
    for (size_t i = 0; i < testIds.size(); ++i) {
        const int v = testIds[i];
        for (int r = 0; r < numTags; ++r) rank[i][smnlaball[v][r]] = r;
        for (int k = 0; k < numTags; ++k) {
            carries[i][k] = carriesTag(annlist, v, taglist[k]);
            c[k] += carries[i][k];
        }
    }

    PRTables pr;
    for (int l = 0; l < numTags; ++l) {
        std::vector<double> precision(numTags), recall(numTags), fmeasure(numTags);
        for (int k = 0; k < numTags; ++k) {
            // a: test videos annotated with tag k among their l + 1 first tags;
            // b: those of them that carry it.
            int a = 0, b = 0;
            for (size_t i = 0; i < testIds.size(); ++i)
                if (rank[i][k] <= l) {
                    ++a;
                    b += carries[i][k];
                }
            const double p = a > 0 ? static_cast<double>(b) / a : 0.0;
            const double r = c[k] > 0 ? static_cast<double>(b) / c[k] : 0.0;
            precision[k] = p;
            recall[k] = r;
            // Harmonic mean of precision and recall.
            fmeasure[k] = (p > 0 && r > 0) ? 2.0 * p * r / (p + r) : 0.0;
        }
        pr.precision.push_back(precision);
        pr.recall.push_back(recall);
        pr.fmeasure.push_back(fmeasure);
    }
    return pr;
}
