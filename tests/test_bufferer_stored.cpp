// Stored mixtures are reused only when they fit what the stage that reuses them would make.
#include "bufferer/StoredMixture.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/CvErrorCheck.h"
#include "support/RecordBytes.h"
#include "support/StoredMixtureFile.h"
#include "support/TempDir.h"

using namespace dttest;

namespace {

const char kAdvice[] = "remove it so that the next run makes it anew";

DytexOptions options(int n, int m, DytexOptions::Ymean_type Yopt = DytexOptions::NONZERO_YMEAN) {
    return DytexOptions(n, m, CovMatrix::COV_IID, CovMatrix::COV_DIAG, Yopt);
}

}  // namespace

TEST(StoredMixture, AFittingMixtureReadsBackWhole) {
    TempDir tmp;
    const std::string path = tmp.file("v.dtm");
    const DytexMix stored = randomMixture(options(10, 49), 3, 7);
    writeMixtureFile(path, stored);

    const DytexMix back = readStoredMixture(path, options(10, 49), 3);
    ASSERT_EQ(back.dt.size(), 3u);
    EXPECT_EQ(back.alpha, stored.alpha);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(cv::norm(back.dt[k].C, stored.dt[k].C, cv::NORM_INF), 0.0) << k;
    // The kinds of the covariances are not part of the check.
    const DytexOptions otherKinds(10, 49, CovMatrix::COV_FULL, CovMatrix::COV_FULL, DytexOptions::NONZERO_YMEAN);
    EXPECT_NO_THROW(readStoredMixture(path, otherKinds, 3));
}

TEST(StoredMixture, AMisfitNamesTheFileAndTellsToRemoveIt) {
    TempDir tmp;
    const struct {
        const char* what;
        std::function<DytexMix()> stored;
        std::string why;
    } cases[] = {
        {"learned on 5 x 5 patches where 7 x 7 are expected", [] { return randomMixture(options(10, 25), 3, 1); },
         "its observation size m is 25, expected 49"},
        {"another state size", [] { return randomMixture(options(5, 49), 3, 1); }, "its state size n is 5, expected 10"},
        {"fewer components", [] { return randomMixture(options(10, 49), 2, 1); }, "it has 2 components, expected 3"},
        {"more components", [] { return randomMixture(options(10, 49), 4, 1); }, "it has 4 components, expected 3"},
        {"no mean frame where one is expected",
         [] { return randomMixture(options(10, 49, DytexOptions::ZERO_YMEAN), 3, 1); },
         "its mean mode is ZERO_YMEAN, expected NONZERO_YMEAN"},
        {"one component of another size",
         [] {
             DytexMix dtm = randomMixture(options(10, 49), 3, 1);
             dtm.dt[1] = randomDytex(options(10, 25), 9);
             return dtm;
         },
         "component 2's observation size m is 25, expected 49"},
        {"an observation matrix that disagrees with its options",
         [] {
             DytexMix dtm = randomMixture(options(10, 49), 3, 1);
             dtm.dt[2].C = cv::Mat::ones(49, 5, CV_64F);
             return dtm;
         },
         "component 3's observation matrix C is 49 x 5, expected 49 x 10"},
        // The filters index every matrix by the sizes in the options.
        {"a transition matrix of another size",
         [] {
             DytexMix dtm = randomMixture(options(10, 49), 3, 1);
             dtm.dt[1].A = cv::Mat::eye(9, 9, CV_64F);
             return dtm;
         },
         "component 2's transition matrix A does not have the form its options give"},
        {"an observation noise stored as another kind than its options say",
         [] {
             DytexMix dtm = randomMixture(options(10, 49), 3, 1);
             dtm.dt[0].R = CovMatrix(49, CovMatrix::COV_FULL);
             dtm.dt[0].R.set(cv::Mat::eye(49, 49, CV_64F));
             return dtm;
         },
         "component 1's observation noise covariance R does not have the form its options give"},
        {"a mean frame of another size",
         [] {
             DytexMix dtm = randomMixture(options(10, 49), 3, 1);
             dtm.dt[2].Ymean = cv::Mat::zeros(25, 1, CV_64F);
             return dtm;
         },
         "component 3's mean frame Ymean does not have the form its options give"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.file("v.dtm");
        writeMixtureFile(path, c.stored());
        EXPECT_CV_ERROR(readStoredMixture(path, options(10, 49), 3), cv::Error::StsBackTrace,
                        "stored mixture " + path + " was made with other settings: " + c.why + "; " + kAdvice);
        // The check alone, on a mixture in memory, says the same.
        EXPECT_CV_ERROR(checkStoredMixture(c.stored(), path, options(10, 49), 3), cv::Error::StsBackTrace,
                        "stored mixture " + path + " was made with other settings: " + c.why + "; " + kAdvice);
    }
}

// A mixture taken as it comes, without settings to compare it with, is judged by its own
// options: a matrix of another form, or a variance whose reciprocal overflows, is named with
// its component. A zero A and a zero variance are models of their own and pass.
TEST(StoredMixture, AMixtureTakenAsItComesIsJudgedByItsOwnOptions) {
    const DytexOptions opt = options(3, 9);
    for (const ShapeDamage& d : shapeDamages()) {
        SCOPED_TRACE(d.what);
        DytexMix dtm = randomMixture(opt, 4, 20);
        d.damage(dtm.dt[1]);
        EXPECT_EQ(mixtureFormFault(dtm), d.fault);
    }
    DytexMix sound = randomMixture(opt, 4, 20);
    EXPECT_EQ(mixtureFormFault(sound), "");
    for (Dytex& c : sound.dt) {
        c.A.setTo(0.0);
        c.R.mtx.setTo(0.0);
    }
    EXPECT_EQ(mixtureFormFault(sound), "");
}

// A stored mixture whose finite values carry the filters past the double range is refused
// where its filters are built, naming the file and the component; one whose exact
// log-likelihoods are -inf (R = 0) gets its filters.
TEST(StoredMixture, AMixtureThatCannotScoreSequencesIsRefusedWithTheSameAdvice) {
    for (const RangeDamage& d : rangeDamages()) {
        SCOPED_TRACE(d.what);
        DytexMix dtm = randomMixture(options(10, 49), 3, 1);
        d.damage(dtm);
        if (d.loses) {
            EXPECT_NO_THROW(setupStoredFilters(dtm, "v.dtm", 20));
            EXPECT_EQ(dtm.kfb.size(), 3u);
            continue;
        }
        EXPECT_CV_ERROR(setupStoredFilters(dtm, "v.dtm", 20), cv::Error::StsBackTrace,
                        containing("stored mixture v.dtm cannot score sequences: " + rangeFault(20),
                                   std::string("; ") + kAdvice));
    }
}

TEST(StoredMixture, AnUnreadableFileIsRefusedWithTheSameAdvice) {
    TempDir tmp;
    const std::string path = tmp.file("v.dtm");
    writeFileBytes(path, "");
    EXPECT_CV_ERROR(readStoredMixture(path, options(10, 49), 3), cv::Error::StsBackTrace,
                    "Header Mismatch! (file " + path + "): not a readable stored mixture; " + kAdvice);

    // A file cut short names itself too.
    writeMixtureFile(path, randomMixture(options(10, 49), 3, 1));
    const Bytes whole = readFileBytes(path);
    writeFileBytes(path, whole.substr(0, whole.size() / 2));
    EXPECT_CV_ERROR(readStoredMixture(path, options(10, 49), 3), kAnyCode,
                    containing("(file " + path + "): not a readable stored mixture; " + kAdvice));

    // A missing file is not one to remove: the container's own message stands.
    const std::string missing = tmp.file("none.dtm");
    EXPECT_CV_ERROR(readStoredMixture(missing, options(10, 49), 3), cv::Error::StsBackTrace,
                    "Cannot open the container (file " + missing + ")");
}
