/*
 * Classifies each trial's test videos by nearest neighbours among its training videos, using the
 * TF and IDF vectors stored by the TF-IDF stage. doNNClassification sorts a trial's vectors by
 * split and calls classifyVideo for each test video. classifyVideo runs getClassNN once for each
 * of eight method combinations.
 */
#include "nnClassify.h"

#include "bufferer/Bufferer.h"
#include "demos/common/stageUnit.h"
#include "fileContext.h"
#include "gtruth.h"
#include "kestrelPaths.h"
#include "tfidf.h"
#include "platInd/platInd.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

double chiSquareDist(std::vector<double>& vec1, std::vector<double>& vec2) {
    double dist = 0.0;
    // Entries are paired by index. For example, vec1 {0.5, 0.5} and vec2 {1, 0} give 0.5/1.5 +
    // 0.5/0.5 = 1.333, which is halved to 0.667. A NaN entry, as in an undefined IDF vector, makes
    // the sum NaN, since NaN != 0.
    for (size_t i = 0; i < vec1.size(); ++i) {
        const double s = vec1[i] + vec2[i];
        if (s != 0.0) dist += std::abs(vec1[i] - vec2[i]) / s;
    }
    return 0.5 * dist;
}

double squareRootDist(std::vector<double>& vec1, std::vector<double>& vec2) {
    double dist = 0.0;
    // Identical normalised vectors sum to 1 and give acos(1) = 0, while vectors sharing no
    // codeword give pi/2. std::clamp returns a NaN sum unchanged, so the result is NaN as well.
    for (size_t i = 0; i < vec1.size(); ++i) dist += std::sqrt(vec1[i] * vec2[i]);
    return std::acos(std::clamp(dist, 0.0, 1.0));
}

int getClassNN(std::vector<double>& testVec, std::vector<std::vector<double>>& alltrainVec, int type, int nn,
               std::vector<std::string>& trainClassIds) {
    CV_Assert(trainClassIds.size() == alltrainVec.size());
    CV_Assert(!alltrainVec.empty() && nn >= 1);

    std::vector<double> alldist(alltrainVec.size());
    for (size_t j = 0; j < alltrainVec.size(); ++j)
        alldist[j] = type == 1 ? chiSquareDist(testVec, alltrainVec[j]) : squareRootDist(testVec, alltrainVec[j]);

    // Ascending distance; a stable sort keeps equal distances in training order.
    std::vector<int> order(alldist.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        // NaN sorts after every number, and two NaNs compare as equal. The comparator therefore
        // stays a strict weak ordering.
        const bool nanA = std::isnan(alldist[a]), nanB = std::isnan(alldist[b]);
        if (nanA || nanB) return !nanA && nanB;
        return alldist[a] < alldist[b];
    });

    int votes[kestrel::numClasses] = {};
    const int voters = std::min<int>(nn, static_cast<int>(order.size()));
    for (int k = 0; k < voters; ++k) {
        const int c = std::atoi(trainClassIds[order[k]].c_str());
        if (c < 1 || c > kestrel::numClasses) DT_RAISE("class id \"" + trainClassIds[order[k]] + "\" is not in 1 to 9");
        ++votes[c - 1];
    }
    // Because the test is a strict >, the lowest class wins a tie. For example, with 3 neighbours
    // of classes 7, 3 and 9, each class has one vote, and class 3 wins.
    int best = 0;
    for (int c = 1; c < kestrel::numClasses; ++c)
        if (votes[c] > votes[best]) best = c;
    return best + 1;
}

std::vector<int> classifyVideo(std::vector<double>& testTF, std::vector<double>& testIDF,
                               std::vector<std::vector<double>>& trainTF, std::vector<std::vector<double>>& trainIDF,
                               std::vector<std::string>& trainClassIds) {
    std::vector<int> vidrslt;
    // Method m is stored at index kind*4 + (type-1)*2 + (nn == 3). For example, index 5 means IDF
    // vectors, chi-square distance and 3 neighbours.
    for (int kind = 0; kind < 2; ++kind) {
        std::vector<double>& test = kind == 0 ? testTF : testIDF;
        std::vector<std::vector<double>>& train = kind == 0 ? trainTF : trainIDF;
        for (int type = 1; type <= 2; ++type)
            for (int nn : {1, 3}) vidrslt.push_back(getClassNN(test, train, type, nn, trainClassIds));
    }
    return vidrslt;
}

namespace {

// The "TF" and "IDF" records of a .tfidf file, each of `lenk` entries.
void readTfidf(const std::string& path, int lenk, std::vector<double>& TF, std::vector<double>& IDF) {
    withFileContext(path, [&] {
        Bufferer buf(path, std::ios::in | std::ios::binary);
        buf.read("TF", TF);
        buf.read("IDF", IDF);
        buf.close();
    });
    checkTfidf(TF, IDF, lenk, path);
}

}  // namespace

void doNNClassification() {
    using namespace kestrel;
    PlatInd::makedir(nnDir());
    // One unit per trial, in parallel.
    runUnitsInOrder(numTrials, [&](int unit) {
        const int t = unit + 1;
        PlatInd::makedir(nnTrialDir(t));
        const std::string out = nnResultPath(t);
        if (demos::unitDone(out, "NN Classification rslt Already Exists: ", "Doing NN Classification for: ", out))
            return;

        std::vector<std::vector<double>> trainTF, trainIDF, testTF, testIDF;
        std::vector<std::string> trainClassIds;
        // A training row's TF, IDF and class id are pushed together, so index j in every training
        // list refers to the same video, as getClassNN requires. readGtruthFile admits only splits
        // 1 and 2, so any other row is a test row.
        for (const GtruthRow& row : readGtruthFile(gtruthPath(t))) {
            std::vector<double> TF, IDF;
            readTfidf(tfidfPath(t, videoStem(row)), codewords, TF, IDF);
            if (isTrainingRow(row)) {
                trainTF.push_back(TF);
                trainIDF.push_back(IDF);
                trainClassIds.push_back(row[0]);
            } else {
                testTF.push_back(TF);
                testIDF.push_back(IDF);
            }
        }

        std::vector<std::vector<int>> rslt;
        // Row i of the result holds the i-th test row of the file. The stored record holds no
        // names, so this order is the only link to the videos.
        for (size_t i = 0; i < testTF.size(); ++i)
            rslt.push_back(classifyVideo(testTF[i], testIDF[i], trainTF, trainIDF, trainClassIds));

        Bufferer buf(out, std::ios::out | std::ios::binary);
        buf.write("results", rslt);
        buf.close();
    });
}
