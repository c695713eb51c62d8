#include "codebook.h"

#include "kestrelPaths.h"
#include "stageUnit.h"
#include "utils/utils.h"

#include <iostream>

HEMOptions codebookHEMOptions() {
    const DytexRegOptions ropt(CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN,
                               0.01, CovMatrix::COV_REG_ADD, 0.999);
    HEMOptions hopt(kestrel::codewords, ropt, 1e-4, DytexOptions::NONZERO_YMEAN, HEMOptions::COMPACT);
    for (int k = 1; k <= kestrel::codewords; k *= 2) hopt.splitOpt.sched.push_back(k);
    return hopt;
}

void reduceCodebook() {
    using namespace kestrel;
    for (int t = 1; t <= numTrials; ++t) {
        const int N = pooledSize(readGtruthFile(gtruthPath(t)));
        const std::string out = reducedCodebookPath(t, N);
        if (unitDone(out, "Reduced Codebbok Already Exists: ", "Generating Reduce Codebook: ", out)) {
            readCodebook(out, codewords);  // trusted only once it fits: the histograms use it
            continue;
        }

        DytexMix pooled = readCodebook(pooledCodebookPath(t, N), N);
        const HEMOptions hopt = codebookHEMOptions();
        timerOn();
        const DytexMix reduced = pooled.reduceWithSplitting(hopt);
        const int ms = timerOff();
        std::cout << "Total Time Taken :" << ms / 1000.0 << std::endl;
        writeMixture(out, reduced);
    }
}
