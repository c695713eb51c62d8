// Pooling of base mixtures into a trial's codebook, the names of the codebook files, and
// the options of its reduction.
#include <gtest/gtest.h>

#include "demos/kestrel/codebook.h"
#include "demos/kestrel/kestrelPaths.h"

namespace {

// Builds one component per weight. Each component's vrows is set to first + k so its place in the
// pool can be traced. For the mixture built with first = 0, the first option argument, 2 + first,
// is 2: the value the pooled opt.n is checked against.
DytexMix baseMixture(int first, const std::vector<double>& alpha) {
    DytexMix dtm;
    for (size_t k = 0; k < alpha.size(); ++k) {
        Dytex dt(DytexOptions(2 + first, 4, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN));
        dt.vrows = first + static_cast<int>(k);  // marks the component's origin
        dtm.dt.push_back(dt);
        dtm.alpha.push_back(alpha[k]);
    }
    return dtm;
}

TEST(KestrelCodebook, PoolsComponentsInOrderWithNormalisedWeights) {
    const DytexMix pool =
        poolCodebook({baseMixture(0, {0.25, 0.25, 0.25, 0.25}), baseMixture(10, {0.25, 0.25, 0.25, 0.25}),
                      baseMixture(20, {0.25, 0.25, 0.25, 0.25})});
    ASSERT_EQ(pool.dt.size(), 12u);
    ASSERT_EQ(pool.alpha.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        // Component i comes from mixture i / 4, position i % 4: i = 6 gives 10 * 1 + 2 = 12.
        EXPECT_EQ(pool.dt[i].vrows, 10 * (i / 4) + i % 4) << i;
        // Each mixture's weights sum to 1 and there are three mixtures, so every weight becomes
        // 0.25 / 3 = 1/12.
        EXPECT_NEAR(pool.alpha[i], 1.0 / 12.0, 1e-17) << i;
    }
    EXPECT_EQ(pool.opt.n, 2);  // the options of the first component
    EXPECT_TRUE(pool.classes.empty());

    // Weights that do not add up to 1 per mixture are normalised over the pool.
    const DytexMix uneven = poolCodebook({baseMixture(0, {1.0, 3.0}), baseMixture(5, {2.0, 2.0})});
    // The weights 1, 3, 2, 2 sum to 8, so each is divided by 8: 1/8, 3/8, 2/8, 2/8.
    const std::vector<double> wanted = {0.125, 0.375, 0.25, 0.25};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(uneven.alpha[i], wanted[i]) << i;
    EXPECT_EQ(uneven.opt.n, 2);
}

TEST(KestrelCodebook, FilesAreNamedAfterThePooledCount) {
    const GtruthRows rows = {{"1", "0", "1", "a", "b", "c"}, {"2", "0", "2", "d", "e", "f"},
                             {"2", "0", "1", "g", "h", "i"}};
    // Two rows have 1 in the third field and count as training. Each adds four base components, so
    // 2 x 4 = 8.
    ASSERT_EQ(pooledSize(rows), 8);
    EXPECT_EQ(kestrel::pooledCodebookPath(3, pooledSize(rows)), kestrel::rootDir + "codebook/trial3/8.dtm");
    // The reduced name joins the pooled count and the codebook size, 16.
    EXPECT_EQ(kestrel::reducedCodebookPath(3, 184), kestrel::rootDir + "codebook/trial3/184-16.dtm");
}

TEST(KestrelCodebook, ReductionOptions) {
    const HEMOptions hopt = codebookHEMOptions();
    EXPECT_EQ(hopt.K, 16);
    // The split schedule doubles from 1 component up to K = 16.
    EXPECT_EQ(hopt.splitOpt.sched, (std::vector<int>{1, 2, 4, 8, 16}));
    EXPECT_EQ(hopt.termvalue, 1e-4);
    EXPECT_EQ(hopt.Ymean, DytexOptions::NONZERO_YMEAN);
    EXPECT_EQ(hopt.verbose, HEMOptions::COMPACT);
    EXPECT_EQ(hopt.regopt.Ropt, CovMatrix::COV_REG_MIN);
    EXPECT_EQ(hopt.regopt.Qval, 0.01);
    EXPECT_EQ(hopt.regopt.Aopt, CovMatrix::COV_REG_ADD);
    EXPECT_EQ(hopt.regopt.Aval, 0.999);
    EXPECT_EQ(hopt.N, 1000);
    EXPECT_EQ(hopt.tau, 20);
}

}  // namespace
