/*
 * Reduces each trial's pooled codebook to 16 codewords using HEM with splitting, running one trial
 * per parallel unit. If a reduced file already exists, it is read back instead of recomputed.
 */
#include "codebook.h"

#include "demos/common/stageUnit.h"
#include "kestrelPaths.h"
#include "utils/parallelUnits.h"
#include "utils/utils.h"

HEMOptions codebookHEMOptions() {
    const DytexRegOptions ropt(CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN,
                               0.01, CovMatrix::COV_REG_ADD, 0.999);
    HEMOptions hopt(kestrel::codewords, ropt, 1e-4, DytexOptions::NONZERO_YMEAN, HEMOptions::COMPACT);
    // The splitting schedule becomes 1, 2, 4, 8, 16, doubling up to the codeword count.
    for (int k = 1; k <= kestrel::codewords; k *= 2) hopt.splitOpt.sched.push_back(k);
    return hopt;
}

void reduceCodebook() {
    using namespace kestrel;
    // One unit per trial, in parallel.
    runUnitsInOrder(numTrials, [&](int unit) {
        const int t = unit + 1;
        // N is recomputed here because it names both the pooled input and the reduced output.
        const int N = pooledSize(readGtruthFile(gtruthPath(t)));
        const std::string out = reducedCodebookPath(t, N);
        if (demos::unitDone(out, "Reduced Codebbok Already Exists: ", "Generating Reduce Codebook: ", out)) {
            readCodebook(out, codewords);  // trusted only once it fits: the histograms use it
            return;
        }

        DytexMix pooled = readCodebook(pooledCodebookPath(t, N), N);
        const HEMOptions hopt = codebookHEMOptions();
        timerOn();
        const DytexMix reduced = pooled.reduceWithSplitting(hopt);
        const int ms = timerOff();
        progress() << "Total Time Taken :" << ms / 1000.0 << std::endl;
        writeMixture(out, reduced);
    });
}
