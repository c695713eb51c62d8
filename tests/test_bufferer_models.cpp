// Records of the model classes: byte layouts, round trips, and a reloaded mixture that
// scores and learns exactly like the mixture that was written.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "bufferer/Bufferer.h"
#include "dytex/Dytex.h"
#include "dytex/DytexMix.h"
#include "dytex/DytexOptions.h"
#include "dytex/DytexRegOptions.h"
#include "dytex/EMOptions.h"
#include "stats/CovMatrix.h"
#include "support/BuffererTestUtil.h"
#include "support/LdsOracle.h"
#include "support/TempDir.h"

using namespace dttest;

namespace {

// Components have a 2-dimensional state and 6 pixels, which match the 2 x 3 frame size that
// randomModel sets.
const int kN = 2, kM = 6;

// These options are iid R, diagonal S0 and a mean frame. The expected records store them as the
// bytes 2, 1 and 1.
DytexOptions mixOptions() {
    return DytexOptions(kN, kM, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
}

// A stable model with random parameters; `seed` tells the components apart.
Dytex randomModel(int seed) {
    cv::RNG rng(seed);
    Dytex d(mixOptions());
    // A is a rotation by `angle` scaled by 0.9, so both eigenvalues have magnitude 0.9 and the
    // model is stable. Seeds 0, 1 and 2 rotate by 0.3, 0.5 and 0.7 radians.
    const double angle = 0.3 + 0.2 * seed, radius = 0.9;
    d.A = (cv::Mat_<double>(2, 2) << radius * std::cos(angle), -radius * std::sin(angle),
           radius * std::sin(angle), radius * std::cos(angle));
    rng.fill(d.C, cv::RNG::NORMAL, 0, 1);
    rng.fill(d.mu0, cv::RNG::NORMAL, 0, 1);
    rng.fill(d.Ymean, cv::RNG::UNIFORM, -1, 1);
    // R grows with the seed (0.05, 0.10, 0.15), so the components also differ in noise.
    d.R.mtx.at<double>(0, 0) = 0.05 * (seed + 1);
    d.Q.mtx = (cv::Mat_<double>(2, 2) << 0.2, 0.05, 0.05, 0.1);
    // S0 is diagonal and is held as a 2 x 1 column of variances.
    d.S0.mtx = (cv::Mat_<double>(2, 1) << 0.5, 0.3);
    d.vrows = 2;
    d.vcols = 3;
    return d;
}

// The weights are unequal, and classes has four entries for three components, so every field of
// the mixture record carries a distinct value and the list length is not tied to K.
DytexMix randomMixture() {
    DytexMix mix(mixOptions());
    mix.dt = {randomModel(0), randomModel(1), randomModel(2)};
    mix.alpha = {0.2, 0.5, 0.3};
    mix.classes = {1, 3, 2, 2};
    return mix;
}

// A sequence of tau frames from model d as an m x tau matrix.
cv::Mat sampleSequence(const Dytex& d, int tau, cv::RNG& rng) {
    // The state starts at mu0 itself, with no draw from S0. Its transition noise has standard
    // deviation 0.3 on each coordinate, not Q.
    cv::Mat Y(kM, tau, CV_64F), x = d.mu0.clone(), v(kN, 1, CV_64F), w(kM, 1, CV_64F);
    for (int t = 0; t < tau; ++t) {
        // Observation noise has standard deviation sqrt(R), where R is the single iid variance.
        rng.fill(w, cv::RNG::NORMAL, 0, std::sqrt(d.R.mtx.at<double>(0, 0)));
        cv::Mat y = d.C * x + d.Ymean + w;
        y.copyTo(Y.col(t));
        rng.fill(v, cv::RNG::NORMAL, 0, 0.3);
        x = d.A * x + v;
    }
    return Y;
}

// The same sequence as a tau x vrows x vcols volume, pixels vectorised column by column.
cv::Mat toVolume(const cv::Mat& Y, int rows, int cols) {
    // Column t of Y becomes frame t, and pixel (r, c) is read from row c * rows + r.
    const int sz[3] = {Y.cols, rows, cols};
    cv::Mat vid(3, sz, CV_64F);
    for (int t = 0; t < Y.cols; ++t)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) vid.at<double>(t, r, c) = Y.at<double>(c * rows + r, t);
    return vid;
}

// The expected bytes of a stored matrix are an isempty byte of 0, the integer 6, a point record of
// (1, rows, cols), the integer 8, and then the entries row by row as doubles. An empty matrix has
// a record of its own.
Bytes matBytes(const std::string& name, const cv::Mat& m) {
    if (m.empty()) return emptyMatRecord(name);
    Bytes payload = byteRecord("isempty", 0) + i32(6) + point3Record(1, m.rows, m.cols) + i32(8);
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) payload += f64(m.at<double>(r, c));
    return record(name, payload);
}

// Sizes are written as int records, and the three option kinds as single bytes.
Bytes optionsBytes(int n, int m, int Ropt, int Sopt, int Yopt) {
    return record("DytexOptions", intRecord("n", n) + intRecord("m", m) + byteRecord("Ropt", Ropt) +
                                      byteRecord("Sopt", Sopt) + byteRecord("Yopt", Yopt));
}

// A covariance record holds its size, its kind and regulariser as bytes, the regularisation value,
// and then its storage matrix.
Bytes covBytes(const CovMatrix& c) {
    return record("CovMatrix", intRecord("n", c.n) + byteRecord("covopt", c.covopt) +
                                   byteRecord("regopt", c.regopt) + doubleRecord("regval", c.regval) +
                                   matBytes("mtx", c.mtx));
}

// A stored model holds, in order, its options, Ymean, A, C, mu0, the covariances R, Q and S0, and
// then the two frame sizes.
Bytes dytexBytes(const Dytex& d) {
    const DytexOptions& o = d.dtopt;
    return record("Dytex", optionsBytes(o.n, o.m, o.Ropt, o.Sopt, o.Yopt) + matBytes("Ymean", d.Ymean) +
                               matBytes("A", d.A) + matBytes("C", d.C) + matBytes("mu0", d.mu0) +
                               covBytes(d.R) + covBytes(d.Q) + covBytes(d.S0) +
                               intRecord("vrows", d.vrows) + intRecord("vrows", d.vcols));
}

// Compares options, every parameter matrix bit for bit, each covariance's settings, and the frame
// size. Caches such as Cvs and the filters are not compared.
void expectSameModel(const Dytex& a, const Dytex& b) {
    EXPECT_EQ(a.dtopt.n, b.dtopt.n);
    EXPECT_EQ(a.dtopt.m, b.dtopt.m);
    EXPECT_EQ(a.dtopt.Ropt, b.dtopt.Ropt);
    EXPECT_EQ(a.dtopt.Sopt, b.dtopt.Sopt);
    EXPECT_EQ(a.dtopt.Yopt, b.dtopt.Yopt);
    // Looping over pointer tuples lets a single EXPECT report which matrix differs.
    for (auto [x, y, name] : {std::tuple{&a.Ymean, &b.Ymean, "Ymean"}, {&a.A, &b.A, "A"}, {&a.C, &b.C, "C"},
                              {&a.mu0, &b.mu0, "mu0"}, {&a.R.mtx, &b.R.mtx, "R"},
                              {&a.Q.mtx, &b.Q.mtx, "Q"}, {&a.S0.mtx, &b.S0.mtx, "S0"}})
        EXPECT_TRUE(sameBits(*x, *y)) << name;
    for (auto [x, y] : {std::pair{&a.R, &b.R}, {&a.Q, &b.Q}, {&a.S0, &b.S0}}) {
        EXPECT_EQ(x->n, y->n);
        EXPECT_EQ(x->covopt, y->covopt);
        EXPECT_EQ(x->regopt, y->regopt);
        EXPECT_EQ(x->regval, y->regval);
    }
    EXPECT_EQ(a.vrows, b.vrows);
    EXPECT_EQ(a.vcols, b.vcols);
}

}  // namespace

TEST(BuffererModelLayout, OptionRecords) {
    TempDir tmp;
    const Bytes opt = writeContainer(tmp.file("o"), [](Bufferer& b) {
        b.write(DytexOptions(10, 1024, CovMatrix::COV_IID, CovMatrix::COV_FULL, DytexOptions::NONZERO_YMEAN));
    });
    // The options record is 91 bytes in all, and its bytes show COV_IID as 2, COV_FULL as 0 and
    // NONZERO_YMEAN as 1.
    EXPECT_EQ(opt.size(), 91u);
    EXPECT_EQ(opt, optionsBytes(10, 1024, 2, 0, 1));

    const Bytes reg = writeContainer(tmp.file("r"), [](Bufferer& b) {
        b.write(DytexRegOptions(CovMatrix::COV_REG_MIN, 0.5, CovMatrix::COV_REG_ADD, 0.25,
                                CovMatrix::COV_REG_NONE, 1.5, CovMatrix::COV_REG_ADD, 2.5));
    });
    // The regulariser kinds (COV_REG_NONE 0, COV_REG_MIN 1, COV_REG_ADD 2) come first, in the
    // order R, Q, S, A, followed by the four values in the same order.
    EXPECT_EQ(reg.size(), 164u);
    EXPECT_EQ(reg, record("DytexRegOptions", byteRecord("Ropt", 1) + byteRecord("Qopt", 2) +
                                                 byteRecord("Sopt", 0) + byteRecord("Aopt", 2) +
                                                 doubleRecord("Rval", 0.5) + doubleRecord("Qval", 0.25) +
                                                 doubleRecord("Sval", 1.5) + doubleRecord("Aval", 2.5)));
}

TEST(BuffererModelLayout, ModelAndMixtureRecords) {
    TempDir tmp;
    Dytex d = randomModel(0);
    d.vrows = 48;
    d.vcols = 64;
    // Giving R a regulariser other than the default shows that covariance settings are stored, not
    // only the matrix.
    d.R.setRegularizer(CovMatrix::COV_REG_MIN, 0.01);
    const Bytes model = writeContainer(tmp.file("d"), [&](Bufferer& b) { b.write(d); });
    // Both frame sizes go under the name "vrows", height first.
    EXPECT_EQ(model, dytexBytes(d));

    const DytexMix mix = randomMixture();
    const Bytes mixture = writeContainer(tmp.file("m"), [&](Bufferer& b) { b.write(mix); });
    // A mixture record holds its options, K, one alpha record per weight, each component's model
    // record in order, and then the classes list.
    EXPECT_EQ(mixture, record("DytexMix", optionsBytes(kN, kM, 2, 1, 1) + intRecord("K", 3) +
                                              doubleRecord("alpha", 0.2) + doubleRecord("alpha", 0.5) +
                                              doubleRecord("alpha", 0.3) + dytexBytes(mix.dt[0]) +
                                              dytexBytes(mix.dt[1]) + dytexBytes(mix.dt[2]) +
                                              record("classes", intsPayload({1, 3, 2, 2}))));
}

TEST(BuffererModelRoundTrip, OptionsAndCovariance) {
    TempDir tmp;
    const DytexOptions opt(3, 20, CovMatrix::COV_DIAG, CovMatrix::COV_IID, DytexOptions::ZERO_YMEAN);
    const DytexRegOptions reg(CovMatrix::COV_REG_ADD, 1e-3, CovMatrix::COV_REG_MIN, 2e-3,
                              CovMatrix::COV_REG_ADD, 3e-3, CovMatrix::COV_REG_MIN, 4e-3);
    // This is a full covariance with a regulariser other than the default. emptyStorage has n = 0
    // and no matrix, so it writes the empty-matrix record.
    CovMatrix cov(3, CovMatrix::COV_FULL);
    cov.mtx = (cv::Mat_<double>(3, 3) << 2, 1, 0, 1, 2, 1, 0, 1, 2);
    cov.setRegularizer(CovMatrix::COV_REG_MIN, 0.5);
    CovMatrix emptyStorage;
    emptyStorage.n = 0;
    const Bytes bytes = writeContainer(tmp.file("f"), [&](Bufferer& b) {
        b.write(opt);
        b.write(reg);
        b.write(cov);
        b.write(emptyStorage);
    });
    DytexOptions o;
    DytexRegOptions r;
    CovMatrix c, e;
    // e starts as a 2 x 2 identity so that the check below can see whether the read changed it.
    e.mtx = cv::Mat::eye(2, 2, CV_64F);
    readContainer(tmp.file("f"), [&](Bufferer& b) {
        b.read(o);
        b.read(r);
        b.read(c);
        b.read(e);
    });
    EXPECT_EQ(o.n, 3);
    EXPECT_EQ(o.m, 20);
    EXPECT_EQ(o.Ropt, CovMatrix::COV_DIAG);
    EXPECT_EQ(o.Sopt, CovMatrix::COV_IID);
    EXPECT_EQ(o.Yopt, DytexOptions::ZERO_YMEAN);
    EXPECT_EQ(r.Ropt, CovMatrix::COV_REG_ADD);
    EXPECT_EQ(r.Qopt, CovMatrix::COV_REG_MIN);
    EXPECT_EQ(r.Sopt, CovMatrix::COV_REG_ADD);
    EXPECT_EQ(r.Aopt, CovMatrix::COV_REG_MIN);
    EXPECT_EQ(r.Rval, 1e-3);
    EXPECT_EQ(r.Qval, 2e-3);
    EXPECT_EQ(r.Sval, 3e-3);
    EXPECT_EQ(r.Aval, 4e-3);
    EXPECT_EQ(c.n, 3);
    EXPECT_EQ(c.covopt, CovMatrix::COV_FULL);
    EXPECT_EQ(c.regopt, CovMatrix::COV_REG_MIN);
    EXPECT_EQ(c.regval, 0.5);
    EXPECT_TRUE(sameBits(c.mtx, cov.mtx));
    // An empty stored matrix leaves the target's storage as it was.
    EXPECT_TRUE(sameBits(e.mtx, cv::Mat::eye(2, 2, CV_64F)));
    // Writing back what was read must reproduce the original bytes. emptyStorage is written again
    // in place of e, because e still holds its identity matrix and would write a different record.
    const Bytes again = writeContainer(tmp.file("g"), [&](Bufferer& b) {
        b.write(o);
        b.write(r);
        b.write(c);
        emptyStorage.mtx.release();
        b.write(emptyStorage);
    });
    EXPECT_EQ(again, bytes);
}

TEST(BuffererModelRoundTrip, CovarianceSamplesFromWhatWasRead) {
    // Reading into a covariance that has sampled before must not keep its old square root.
    TempDir tmp;
    CovMatrix stored(2, CovMatrix::COV_FULL);
    stored.mtx = (cv::Mat_<double>(2, 2) << 4, 1, 1, 3);
    writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(stored); });
    CovMatrix target(2, CovMatrix::COV_FULL);
    target.mtx = (cv::Mat_<double>(2, 2) << 1, 0, 0, 1);
    cv::Mat X(2, 5, CV_64F), expected(2, 5, CV_64F);
    cv::RNG rng(1);
    // Sampling first from the identity gives target whatever sampling state it keeps before the
    // read overwrites it.
    target.randvec(X, rng);
    readContainer(tmp.file("f"), [&](Bufferer& b) { b.read(target); });
    // Equal seeds mean the two draws match only if target now samples from the matrix it read.
    cv::RNG rngA(7), rngB(7);
    target.randvec(X, rngA);
    stored.randvec(expected, rngB);
    EXPECT_TRUE(sameBits(X, expected));
}

TEST(BuffererModelRoundTrip, ModelReadsBackAsALearnedModel) {
    TempDir tmp;
    Dytex zeroMean = randomModel(1);
    // A second model with ZERO_YMEAN and no Ymean checks that an empty mean writes and reads back.
    zeroMean.dtopt.Yopt = DytexOptions::ZERO_YMEAN;
    zeroMean.Ymean.release();
    for (const Dytex& d : {randomModel(0), zeroMean}) {
        const Bytes bytes = writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(d); });
        Dytex back;
        back.Cvs = cv::Mat::ones(2, 2, CV_64F);  // a stale HEM cache must not survive the load
        back.isCvs = true;
        readContainer(tmp.file("f"), [&](Bufferer& b) { b.read(back); });
        expectSameModel(back, d);
        EXPECT_FALSE(back.isempty);
        EXPECT_FALSE(back.isCvs);
        // Writing the loaded model must give the original bytes, so the round trip loses or
        // changes no stored field.
        EXPECT_EQ(writeContainer(tmp.file("g"), [&](Bufferer& b) { b.write(back); }), bytes);
    }
}

TEST(BuffererModelRoundTrip, MixtureReplacesTargetContents) {
    TempDir tmp;
    const DytexMix mix = randomMixture();
    const Bytes one = writeContainer(tmp.file("one"), [&](Bufferer& b) { b.write(mix); });
    writeContainer(tmp.file("two"), [&](Bufferer& b) { b.write(mix); b.write(mix); });

    DytexMix back;
    // The target starts with four components, different weights, two classes, and filters for
    // three-frame sequences; the read must replace all of them.
    back.dt = {randomModel(5), randomModel(6), randomModel(7), randomModel(8)};
    back.alpha = {0.25, 0.25, 0.25, 0.25};
    back.classes = {4, 4};
    back.setupKFB(3);
    // Loading the same mixture twice into one object leaves one copy.
    readContainer(tmp.file("two"), [&](Bufferer& b) { b.read(back); b.read(back); });
    // ASSERT stops the test before the loop indexes three components when the count differs.
    ASSERT_EQ(back.dt.size(), 3u);
    EXPECT_TRUE(back.kfb.empty()) << "filters of the replaced components must go";
    EXPECT_EQ(back.alpha, mix.alpha);
    EXPECT_EQ(back.classes, mix.classes);
    EXPECT_EQ(back.opt.Ropt, CovMatrix::COV_IID);
    for (int k = 0; k < 3; ++k) {
        expectSameModel(back.dt[k], mix.dt[k]);
        EXPECT_FALSE(back.dt[k].isempty) << k;
    }
    EXPECT_EQ(writeContainer(tmp.file("g"), [&](Bufferer& b) { b.write(back); }), one);
}

TEST(BuffererModelRoundTrip, ReloadedMixtureScoresLikeTheWrittenOne) {
    TempDir tmp;
    DytexMix mix = randomMixture();
    writeContainer(tmp.file("m.dtm"), [&](Bufferer& b) { b.write(mix); });
    DytexMix back;
    readContainer(tmp.file("m.dtm"), [&](Bufferer& b) { b.read(back); });

    const int tau = 5;
    cv::RNG rng(11);
    std::vector<cv::Mat> Y;
    // Four sequences, drawn from components 0, 1, 2 and 0 in turn.
    for (int i = 0; i < 4; ++i) Y.push_back(sampleSequence(mix.dt[i % 3], tau, rng));
    // Both mixtures get filters for tau-frame sequences before getClasses fills one row per
    // sequence and one column per component.
    mix.setupKFB(tau);
    back.setupKFB(tau);
    cv::Mat written, reloaded;
    mix.getClasses(Y, written);
    back.getClasses(Y, reloaded);
    ASSERT_EQ(reloaded.rows, 4);
    ASSERT_EQ(reloaded.cols, 3);
    EXPECT_TRUE(sameBits(reloaded, written));
    // And the reloaded mixture means the written model: log alpha_k + the dense Gaussian
    // log-likelihood of each sequence.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) {
            const double expected = std::log(mix.alpha[k]) + logDensity(denseModel(mix.dt[k]), Y[i]);
            // The tolerance is relative, 1e-9 of the expected magnitude, measured against a dense
            // computation that does not use the filters.
            EXPECT_NEAR(reloaded.at<double>(i, k), expected, 1e-9 * std::abs(expected)) << i << "," << k;
        }
}

TEST(BuffererModelRoundTrip, ReloadedMixtureLearnsLikeTheWrittenOne) {
    // Loaded components are models, not blanks: one EM iteration from the reloaded mixture
    // gives the same weights and parameters as from the mixture that was written.
    TempDir tmp;
    DytexMix mix = randomMixture();
    writeContainer(tmp.file("m.dtm"), [&](Bufferer& b) { b.write(mix); });
    DytexMix back;
    readContainer(tmp.file("m.dtm"), [&](Bufferer& b) { b.read(back); });

    cv::RNG rng(5);
    std::vector<cv::Mat> Y;
    // Nine sequences, three from each component, reach runEM as 6 x 2 x 3 volumes.
    for (int i = 0; i < 9; ++i) Y.push_back(toVolume(sampleSequence(mix.dt[i % 3], 6, rng), 2, 3));
    EMOptions emopt(3, DytexRegOptions(CovMatrix::COV_REG_MIN, 1e-4, CovMatrix::COV_REG_MIN, 1e-4,
                                       CovMatrix::COV_REG_ADD, 1e-4),
                    1e-9, EMOptions::QUITE);
    // With a single iteration, exact equality of the weights and the bit-for-bit parameters shows
    // that both mixtures start from the same model.
    emopt.maxiter = 1;
    mix.runEM(Y, emopt);
    back.runEM(Y, emopt);
    EXPECT_EQ(back.alpha, mix.alpha);
    for (int k = 0; k < 3; ++k) expectSameModel(back.dt[k], mix.dt[k]);
}

TEST(BuffererModelErrors, MixtureWithMismatchedWeightsIsRefusedBeforeWriting) {
    TempDir tmp;
    DytexMix mix = randomMixture();
    // The weights now outnumber the components by one.
    mix.alpha.push_back(0.0);
    Bufferer b(tmp.file("f"), std::ios::out | std::ios::binary);
    b.write("first", 1);
    // The check fails as an OpenCV assertion naming the size comparison. The file then holds only
    // the record written before it, so no byte of the mixture reached the stream.
    EXPECT_TRUE(raisesCvError([&] { b.write(mix); }, cv::Error::StsAssert,
                              containing("dtm.dt.size() == dtm.alpha.size()")));
    b.close();
    EXPECT_EQ(readFileBytes(tmp.file("f")), intRecord("first", 1));
}

TEST(BuffererModelErrors, DamagedModelRecordsRaise) {
    TempDir tmp;
    // Valid options for a 2-state, 6-pixel model with iid R, diagonal S0 and a mean; each damaged
    // mixture record starts with them.
    const Bytes opt = optionsBytes(2, 6, 2, 1, 1);
    struct Case {
        const char* label;
        Bytes file;
        const char* msg;
    } cases[] = {
        {"kind of R out of range", optionsBytes(2, 6, 3, 1, 1), "Bad value 3"},
        {"mean mode out of range", optionsBytes(2, 6, 2, 1, 2), "Bad value 2"},
        {"negative K", record("DytexMix", opt + intRecord("K", -1)), "Bad number of components"},
        {"K beyond the record", record("DytexMix", opt + intRecord("K", 1000) + doubleRecord("alpha", 1)),
         "Bad number of components"},
        {"fewer components than weights",
         record("DytexMix", opt + intRecord("K", 1) + doubleRecord("alpha", 1) +
                                record("classes", intsPayload({}))),
         "Header Mismatch!"},
        {"components named otherwise", record("DytexMix", opt + intRecord("k", 0)), "Header Mismatch!"},
    };
    for (const Case& c : cases) {
        // The label identifies the failing case in every message below.
        SCOPED_TRACE(c.label);
        writeFileBytes(tmp.file("f"), c.file);
        DytexMix mix;
        const auto read = [&] {
            readContainer(tmp.file("f"), [&](Bufferer& b) {
                // A file whose first 12 bytes spell DytexOptions is read as options alone; every
                // other file is read as a mixture.
                if (c.file.compare(0, 12, "DytexOptions") == 0) {
                    DytexOptions o;
                    b.read(o);
                } else {
                    b.read(mix);
                }
            });
        };
        // Each file is read twice: first the message must name the fault, then, under any error
        // code, it must name the file.
        EXPECT_TRUE(raisesCvError(read, cv::Error::StsBackTrace, containing(c.msg)));
        EXPECT_TRUE(raisesCvError(read, kAnyCode, namingFile(tmp.file("f"))));
    }
}

TEST(BuffererModelErrors, EveryTruncationOfAMixtureRaises) {
    TempDir tmp;
    // One component holds every kind of nested record.
    DytexMix one(mixOptions());
    one.dt = {randomModel(0)};
    one.alpha = {1.0};
    one.classes = {1, 1};
    const Bytes file = writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(one); });
    // The whole one-component mixture file is the input whose cuts are each read back as a
    // mixture.
    expectEveryTruncationRaises(file, tmp.file("cut"), [](Bufferer& b) {
        DytexMix mix;
        b.read(mix);
    });
}
