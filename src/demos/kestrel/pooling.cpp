#include "codebook.h"

#include "bufferer/Bufferer.h"
#include "dytex/VidSegm.h"
#include "fileContext.h"
#include "kestrelPaths.h"
#include "platInd/platInd.h"
#include "stageUnit.h"

#include <opencv2/core.hpp>

DytexMix readMixture(const std::string& path) {
    DytexMix dtm;
    withFileContext(path, [&] {
        Bufferer buf(path, std::ios::in | std::ios::binary);
        buf.read(dtm);
        buf.close();
    });
    return dtm;
}

void writeMixture(const std::string& path, const DytexMix& dtm) {
    Bufferer buf(path, std::ios::out | std::ios::binary);
    buf.write(dtm);
    buf.close();
}

int pooledSize(const GtruthRows& rows) { return kestrel::baseK * countTrainingRows(rows); }

DytexMix poolCodebook(const std::vector<DytexMix>& bases) {
    CV_Assert(!bases.empty());
    DytexMix pool;
    for (const DytexMix& base : bases) {
        CV_Assert(base.dt.size() == base.alpha.size());
        pool.dt.insert(pool.dt.end(), base.dt.begin(), base.dt.end());
        pool.alpha.insert(pool.alpha.end(), base.alpha.begin(), base.alpha.end());
    }
    CV_Assert(!pool.dt.empty());
    double sum = 0.0;
    for (double a : pool.alpha) sum += a;
    for (double& a : pool.alpha) a /= sum;
    pool.opt = pool.dt[0].dtopt;
    return pool;
}

void learnBaseDTM() {
    using namespace kestrel;
    PlatInd::makedir(baseDtmDir());
    for (const GtruthRow& row : readGtruthFile(gtruthPath(1))) {
        const std::string out = baseDtmPath(videoStem(row));
        if (unitDone(out, "Base DTM exists for: ", "Generating BaseDTM for: ", videoFolder(row))) continue;

        VidSegm vs(winxy, winz, stepxy, stepz, PatchOptions::NORM_NONE, bkvar, baseK, baseN, baseReg, 0, 0);
        vs.learnDTM(videoFolder(row), false);
        writeMixture(out, vs.dtm);
    }
}

void generateBaseCodebook() {
    using namespace kestrel;
    PlatInd::makedir(codebookDir());
    for (int t = 1; t <= numTrials; ++t) {
        PlatInd::makedir(codebookTrialDir(t));
        const GtruthRows rows = readGtruthFile(gtruthPath(t));
        const int N = pooledSize(rows);
        const std::string out = pooledCodebookPath(t, N);
        if (unitDone(out, "Base Codebbok Already Exists: ", "Generating BaseCodebook: ", out)) continue;

        std::vector<DytexMix> bases;
        for (const GtruthRow& row : rows) {
            if (!isTrainingRow(row)) continue;
            const std::string path = baseDtmPath(videoStem(row));
            bases.push_back(readMixture(path));
            if (bases.back().alpha.size() != static_cast<size_t>(baseK))
                CV_Error(cv::Error::StsBackTrace, path + " holds " + std::to_string(bases.back().alpha.size()) +
                                                      " components, expected " + std::to_string(baseK));
        }
        writeMixture(out, poolCodebook(bases));
    }
}
