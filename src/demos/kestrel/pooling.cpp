/*
 * Learns a base mixture for each video that trial 1 lists, then pools each trial's training base
 * mixtures into that trial's codebook. Both stages run their units in parallel. A unit whose
 * output already exists is read back instead of recomputed. Both stages use the same base
 * settings, so the files they write are read with matching options.
 */
#include "codebook.h"

#include "bufferer/Bufferer.h"
#include "demos/common/baseMixtures.h"
#include "demos/common/stageUnit.h"
#include "kestrelPaths.h"
#include "platInd/platInd.h"
#include "utils/parallelUnits.h"

#include <opencv2/core.hpp>

namespace {

constexpr demos::BaseMixtureSettings base{kestrel::winxy, kestrel::winz, kestrel::stepxy, kestrel::stepz,
                                          kestrel::bkvar, kestrel::baseK, kestrel::baseN, kestrel::baseReg};

}  // namespace

VidSegm baseLearner() { return demos::baseMixtureLearner(base); }

// The codebooks are pooled and reduced from the base mixtures and keep their options.
DytexMix readBaseMixture(const std::string& path) { return demos::readMixtureOfBases(base, path, kestrel::baseK); }

DytexMix readCodebook(const std::string& path, int K) { return demos::readMixtureOfBases(base, path, K); }

void writeMixture(const std::string& path, const DytexMix& dtm) {
    Bufferer buf(path, std::ios::out | std::ios::binary);
    buf.write(dtm);
    buf.close();
}

// With baseK 4 and 12 training rows, N is 48. The pooled codebook is then named 48.dtm and the
// reduced one 48-16.dtm.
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
    // The weights are rescaled by their total, so a base's components keep their relative weights.
    // For example, with 3 bases that each sum to 1, every weight is divided by 3.
    double sum = 0.0;
    for (double a : pool.alpha) sum += a;
    for (double& a : pool.alpha) a /= sum;
    pool.opt = pool.dt[0].dtopt;
    return pool;
}

void learnBaseDTM() {
    using namespace kestrel;
    PlatInd::makedir(baseDtmDir());
    // One unit per video, in parallel (the ground truth names each video once).
    const GtruthRows rows = readGtruthFile(gtruthPath(1));
    runUnitsInOrder(static_cast<int>(rows.size()), [&](int i) {
        const GtruthRow& row = rows[i];
        const std::string out = baseDtmPath(videoStem(row));
        if (demos::unitDone(out, "Base DTM exists for: ", "Generating BaseDTM for: ", videoFolder(row))) {
            readBaseMixture(out);  // trusted only once it fits: the codebooks are pooled from it
            return;
        }

        VidSegm vs = baseLearner();
        vs.learnDTM(videoFolder(row), false);
        writeMixture(out, vs.dtm);
    });
}

void generateBaseCodebook() {
    using namespace kestrel;
    PlatInd::makedir(codebookDir());
    // One unit per trial, in parallel.
    runUnitsInOrder(numTrials, [&](int unit) {
        const int t = unit + 1;
        PlatInd::makedir(codebookTrialDir(t));
        const GtruthRows rows = readGtruthFile(gtruthPath(t));
        // The file name depends on the training count, so if a trial's training rows change, a new
        // file is written rather than the old one being reused.
        const int N = pooledSize(rows);
        const std::string out = pooledCodebookPath(t, N);
        if (demos::unitDone(out, "Base Codebbok Already Exists: ", "Generating BaseCodebook: ", out)) {
            readCodebook(out, N);  // trusted only once it fits: it is reduced next
            return;
        }

        std::vector<DytexMix> bases;
        // The order of the pooled components follows the file order of the training rows.
        for (const GtruthRow& row : rows) {
            if (!isTrainingRow(row)) continue;
            bases.push_back(readBaseMixture(baseDtmPath(videoStem(row))));
        }
        writeMixture(out, poolCodebook(bases));
    });
}
