#include "tfidf.h"

#include "bufferer/Bufferer.h"
#include "demos/common/stageUnit.h"
#include "demos/common/storedResult.h"
#include "fileContext.h"
#include "gtruth.h"
#include "kestrelPaths.h"
#include "platInd/platInd.h"
#include "utils/raise.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <iostream>
#include <limits>

namespace {

// The "Nk" record of a histogram file, which must hold `lenk` non-negative counts.
std::vector<int> readCounts(const std::string& path, int lenk) {
    std::vector<int> Nk;
    withFileContext(path, [&] {
        Bufferer buf(path, std::ios::in | std::ios::binary);
        int likecount = 0;
        buf.read("likecount", likecount);
        buf.read("Nk", Nk);
        buf.close();
    });
    if (static_cast<int>(Nk.size()) != lenk)
        demos::refuseStoredFile(path, "\"Nk\" holds " + std::to_string(Nk.size()) + " counts, expected " +
                                          std::to_string(lenk));
    for (int c : Nk)
        if (c < 0) demos::refuseStoredFile(path, "negative codeword count in \"Nk\"");
    return Nk;
}

}  // namespace

void checkTfidf(const std::vector<double>& TF, const std::vector<double>& IDF, int lenk, const std::string& path) {
    if (static_cast<int>(TF.size()) != lenk || static_cast<int>(IDF.size()) != lenk)
        demos::refuseStoredFile(path, "\"TF\" and \"IDF\" must hold " + std::to_string(lenk) + " entries");
    // Both are normalised frequencies. An IDF vector whose codewords all weigh 0 is stored
    // as NaN in every entry (tfidfVectors), and only so.
    bool undefinedIDF = true;
    for (double v : IDF) undefinedIDF = undefinedIDF && std::isnan(v);
    for (const auto& [name, vec] : {std::pair("TF", &TF), std::pair("IDF", &IDF)}) {
        if (vec == &IDF && undefinedIDF) continue;
        for (int i = 0; i < lenk; ++i)
            if (!demos::inRange((*vec)[i], 0.0, 1.0))
                demos::refuseStoredFile(path, demos::outOfRange(std::string(name) + " entry " + std::to_string(i + 1),
                                                                (*vec)[i], 0, 1));
    }
    // Term frequencies are fractions of one count, normalised: they sum to 1 up to the
    // rounding of lenk divisions and additions, or are all 0 for a video without patches.
    double sumTF = 0.0;
    for (double v : TF) sumTF += v;
    const double tolerance = 2.0 * lenk * std::numeric_limits<double>::epsilon();
    if (sumTF != 0.0 && std::fabs(sumTF - 1.0) > tolerance)
        demos::refuseStoredFile(path, cv::format("the TF entries sum to %.17g, not to 1", sumTF));
}

std::vector<double> idfWeights(const std::vector<std::vector<int>>& trainNk, int lenk) {
    // Document frequency: the number of training videos that count each codeword.
    std::vector<double> w(lenk, 0.0);
    for (const std::vector<int>& Nk : trainNk)
        for (int cw = 0; cw < lenk; ++cw)
            if (Nk[cw] > 0) w[cw] += 1.0;
    const double lentrain = static_cast<double>(trainNk.size());
    for (int cw = 0; cw < lenk; ++cw)
        if (w[cw] != 0.0) w[cw] = std::log(lentrain / w[cw]);
    return w;
}

void tfidfVectors(const std::vector<int>& Nk, const std::vector<double>& weights, const std::string& video,
                  std::vector<double>& TF, std::vector<double>& IDF) {
    const size_t lenk = Nk.size();
    long long sumNk = 0;  // counts come from a file: no overflow on absurd values
    for (int c : Nk) sumNk += c;
    if (sumNk == 0) DT_RAISE("histogram of " + video + " has no counts");

    TF.assign(lenk, 0.0);
    IDF.assign(lenk, 0.0);
    for (size_t i = 0; i < lenk; ++i) {
        TF[i] = static_cast<double>(Nk[i]) / static_cast<double>(sumNk);
        IDF[i] = weights[i] * TF[i];
    }
    double sumTF = 0.0, sumIDF = 0.0;
    for (size_t i = 0; i < lenk; ++i) {
        sumTF += TF[i];
        sumIDF += IDF[i];
    }
    // Every codeword the video uses has weight 0 (each training video of the trial uses it,
    // or none does): the products are all 0 and the normalised IDF vector is 0/0, NaN in
    // every entry. It is stored so: the classifier orders NaN distances deterministically.
    if (sumIDF == 0.0)
        std::cerr << "Warning: " << video
                  << ": every codeword it uses has weight 0 (used by every training video of the trial, or by "
                     "none), so its IDF vector is undefined and stored as NaN; its TF vector is unaffected"
                  << std::endl;
    // The term frequencies already sum to 1 up to rounding; both are normalised alike.
    for (size_t i = 0; i < lenk; ++i) {
        TF[i] /= sumTF;
        IDF[i] /= sumIDF;
    }
}

void generateTFIDF() {
    using namespace kestrel;
    for (int t = 1; t <= numTrials; ++t) {
        PlatInd::makedir(tfidfDir());
        PlatInd::makedir(tfidfTrialDir(t));
        const GtruthRows rows = readGtruthFile(gtruthPath(t));

        // The weights come from the training histograms alone and are recomputed at every run.
        std::vector<std::vector<int>> trainNk;
        for (const GtruthRow& row : rows)
            if (isTrainingRow(row)) trainNk.push_back(readCounts(histogramPath(t, videoStem(row)), codewords));
        const std::vector<double> weights = idfWeights(trainNk, codewords);

        for (const GtruthRow& row : rows) {
            const std::string out = tfidfPath(t, videoStem(row));
            if (demos::unitDone(out, "TF-IDF Already Exists: ", "computing TF-IDF for: ", out)) continue;
            const std::vector<int> Nk = readCounts(histogramPath(t, videoStem(row)), codewords);
            std::vector<double> TF, IDF;
            tfidfVectors(Nk, weights, "video " + videoStem(row) + " in " + trialName(t), TF, IDF);

            Bufferer buf(out, std::ios::out | std::ios::binary);
            buf.write("TF", TF);
            buf.write("IDF", IDF);
            buf.close();
        }
    }
}
