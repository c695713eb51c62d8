// wren end to end: the reduction of the generated mixture (output lines, weights,
// repeatability, nothing written), a mixture whose answer is known, and unreadable inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bufferer/Bufferer.h"
#include "dytex/DytexMix.h"
#include "support/ProgramRun.h"
#include "support/RandomDytex.h"
#include "support/RunComparison.h"
#include "support/StoredMixtureFile.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = DTCORE_BIN_DIR;
const std::string kInput = "../../testdata/HEM/47fa110.dtm";  // relative to the working directory

// Every file and folder under root, relative to it, with the size of each file.
std::set<std::string> listing(const std::string& root) {
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root))
        entries.insert(fs::relative(e.path(), root).string() +
                       (e.is_regular_file() ? " " + std::to_string(e.file_size()) : std::string("/")));
    return entries;
}

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%Y-%m-%d-%H-%M-%S": six numbers of 4, 2, 2, 2, 2 and 2 digits joined by '-'.
bool isTimestamp(const std::string& s) {
    if (s.size() != 19) return false;
    for (size_t i = 0; i < s.size(); i++) {
        const bool dash = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        if (dash ? s[i] != '-' : !allDigits(s.substr(i, 1))) return false;
    }
    return true;
}

// "Alpha <number> is <digits>.<14 digits>": sets number and weight, or returns false.
bool parseAlphaLine(const std::string& line, std::string& number, std::string& weight) {
    const std::string head = "Alpha ", mid = " is ";
    const size_t at = line.find(mid);
    if (line.rfind(head, 0) != 0 || at == std::string::npos) return false;
    number = line.substr(head.size(), at - head.size());
    weight = line.substr(at + mid.size());
    const size_t dot = weight.find('.');
    return allDigits(number) && dot != std::string::npos && allDigits(weight.substr(0, dot)) &&
           weight.size() - dot - 1 == 14 && allDigits(weight.substr(dot + 1));
}

// What a complete run printed: the weights and the lines around them.
struct Report {
    std::vector<double> alpha;        // in printed order
    std::vector<std::string> alphaText;
    bool blankInFinalRun = false;     // a component was refilled during the last HEM run
};

// Checks the order and form of the output of a complete run and collects the weights.
Report parseCompleteRun(const std::string& out) {
    const std::vector<std::string> lines = dttest::splitLines(out);
    Report r;
    EXPECT_GE(lines.size(), 8u) << out;
    if (lines.size() < 8) return r;

    EXPECT_TRUE(isTimestamp(lines[0])) << lines[0];
    EXPECT_EQ(lines[1], "Experiment Started: " + lines[0]);
    EXPECT_EQ(lines[2], "preprocessing DT...");
    EXPECT_EQ(lines[3], "Growing schedule: 1 2 4 ");
    EXPECT_EQ(lines[4], "Ks: 4");

    // Progress of the reduction, then the weights, then the finish lines.
    const size_t n = lines.size();
    EXPECT_TRUE(isTimestamp(lines[n - 2])) << lines[n - 2];
    EXPECT_EQ(lines[n - 1], "Experiment Finish: " + lines[n - 2]);
    size_t first = n - 2;
    while (first > 5 && lines[first - 1].rfind("Alpha ", 0) == 0) first--;
    for (size_t i = first; i < n - 2; i++) {
        std::string number, weight;
        if (!parseAlphaLine(lines[i], number, weight)) {
            ADD_FAILURE() << "not a weight line: " << lines[i];
            continue;
        }
        EXPECT_EQ(number, std::to_string(i - first + 1));
        r.alphaText.push_back(weight);
        r.alpha.push_back(std::stod(weight));
    }
    for (size_t i = 0; i < first; i++) EXPECT_NE(lines[i].rfind("Alpha", 0), 0u) << lines[i];

    std::vector<size_t> banners;
    for (size_t i = 5; i < first; i++)
        if (lines[i].rfind("*** EM: K=", 0) == 0) banners.push_back(i);
    EXPECT_EQ(banners.size(), 3u) << out;  // one per count of the schedule
    bool iterations = false;
    for (size_t i = banners.empty() ? 5 : banners.back(); i < first; i++) {
        iterations = iterations || lines[i].rfind("iter= ", 0) == 0;
        // The final run follows the last banner's run; a refill anywhere after the last
        // banner may leave the weights short of 1 by the weight of the refilled component.
        r.blankInFinalRun = r.blankInFinalRun || lines[i].find("Is blank") != std::string::npos;
    }
    EXPECT_TRUE(iterations) << out;
    // Both base mixtures here carry a mean, as the reduction's options do.
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    return r;
}

// The folders of one run: the stored mixture lives in root/testdata/HEM, wren runs in
// root/run/here, so that the program's relative path leads to the mixture.
class WrenRun : public ::testing::Test {
protected:
    dttest::TempDir root;
    std::string work, input;

    void SetUp() override {
        work = root.file("run/here");
        input = root.file("testdata/HEM/47fa110.dtm");
        fs::create_directories(work);
    }

    dttest::ProgramRun wren() const { return dttest::runProgram(work, kBin + "/wren"); }
    dttest::ProgramRun wren(int threads) const {
        return dttest::runProgram(work, "OPENCV_FOR_THREADS_NUM=" + std::to_string(threads) + " " + kBin + "/wren");
    }

    // Stores `mix` where wren reads its mixture.
    void store(const DytexMix& mix) const {
        fs::create_directories(fs::path(input).parent_path());
        Bufferer out(input, std::ios::out | std::ios::binary);
        out.write(mix);
        out.close();
    }

    // Runs wren on the stored mixture and checks that it stops while reading it, saying
    // `fault` and the file, before the reduction prints anything.
    void expectRefusedWhileReading(const std::string& fault) const {
        const dttest::ProgramRun run = wren();
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("wren: failed while reading the mixture " + kInput + ": " + fault + " (file " +
                               kInput + ")"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.out.find("*** EM"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Alpha"), std::string::npos) << run.out;
    }

    void generate(const std::string& folder, int seed) const {
        const dttest::ProgramRun g =
            dttest::runProgram(root.path(), kBin + "/dtgen wren " + folder + " --seed " + std::to_string(seed));
        ASSERT_EQ(g.status, 0) << g.out << g.err;
    }
};

// Run again with four threads instead of one, the reduction prints the same lines and weights.
TEST_F(WrenRun, ReducesTheGeneratedMixtureToFourWeightsRepeatably) {
    generate("testdata", 7);
    DytexMix base;
    {
        Bufferer in(input, std::ios::in | std::ios::binary);
        in.read(base);
    }
    ASSERT_GE(base.dt.size(), 8u);

    const std::set<std::string> before = listing(root.path());
    const dttest::ProgramRun first = wren(1);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(listing(root.path()), before) << "wren wrote into the test-data tree";

    const Report r = parseCompleteRun(first.out);
    ASSERT_EQ(r.alpha.size(), 4u) << first.out;
    double sum = 0;
    for (double a : r.alpha) {
        EXPECT_GE(a, 0.0);
        sum += a;
    }
    // Each printed weight is rounded by at most 0.5e-14. A component refilled in the final
    // run loses its own weight (at most 1 / (2 Kb)) to the split copy of another one.
    const double shortfall = r.blankInFinalRun ? 4.0 / (2.0 * base.dt.size()) : 0.0;
    EXPECT_LE(sum, 1.0 + 3e-14);
    EXPECT_GE(sum, 1.0 - shortfall - 3e-14);

    const dttest::ProgramRun second = wren(4);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(parseCompleteRun(second.out).alphaText, r.alphaText);
    EXPECT_EQ(dttest::maskTimes(second.out), dttest::maskTimes(first.out));

    // The generator is reproducible as well: the same seed gives the same container.
    generate("again", 7);
    const auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes(root.file("again/HEM/47fa110.dtm")), bytes(input));
}

// Four well-separated textures, each stored twice with weight 1/8: the reduction must put
// each pair into a component of its own, so every reduced weight is 2/8.
TEST_F(WrenRun, FourTexturesPresentTwiceReduceToFourQuarters) {
    const DytexOptions opt(2, 9, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    DytexMix mix(opt);
    for (int texture = 0; texture < 4; texture++) {
        Dytex d = dttest::randomDytex(opt, 100 + texture);
        d.Ymean += 20.0 * texture;  // far apart in mean as well as in dynamics
        d.isempty = false;
        for (int copy = 0; copy < 2; copy++) {
            mix.dt.push_back(d);
            mix.alpha.push_back(1.0 / 8);
        }
    }
    store(mix);

    const dttest::ProgramRun run = wren();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Report r = parseCompleteRun(run.out);
    ASSERT_EQ(r.alpha.size(), 4u) << run.out;
    for (size_t j = 0; j < 4; j++) EXPECT_EQ(r.alphaText[j], "0.25000000000000") << "component " << j + 1;
}

// A stored mixture whose components all have A = 0 (frames independent of one another) is
// reduced like any other: the smoother statistics need no inverse of A, and the reduced
// components, whose A stays zero, are not refused.
TEST_F(WrenRun, MixtureWithZeroTransitionsIsReduced) {
    const DytexOptions opt(3, 9, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    DytexMix mix = dttest::randomMixture(opt, 8, 500);
    for (Dytex& d : mix.dt) d.A.setTo(0.0);
    store(mix);

    const dttest::ProgramRun run = wren();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const Report r = parseCompleteRun(run.out);
    ASSERT_EQ(r.alpha.size(), 4u) << run.out;
    double sum = 0;
    for (double a : r.alpha) sum += a;
    EXPECT_NEAR(sum, 1.0, r.blankInFinalRun ? 4.0 / 16.0 : 3e-14);
}

// The printed weights are wren's only result: when standard output cannot take them (a full
// disk), the run fails and says so instead of ending as if complete.
TEST_F(WrenRun, AStandardOutputThatCannotBeWrittenFailsTheRun) {
    const DytexOptions opt(2, 9, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    store(dttest::randomMixture(opt, 8, 300));
    const dttest::ProgramRun full = dttest::runProgram(work, "{ " + kBin + "/wren > /dev/full; }");
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("wren: standard output could not be written"),
              std::string::npos)
        << full.err;
    // The same run to a file completes.
    const dttest::ProgramRun written = wren();
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.err.find("standard output"), std::string::npos) << written.err;
}

// A stored mixture of the right shape with values no learning gives (NaN, a negative
// variance, a negative weight) is refused before the reduction, which would otherwise print
// weights computed from it or fail with a message that does not say what is wrong.
TEST_F(WrenRun, MixtureWithBadValuesIsRefusedNamingComponentAndMatrix) {
    const DytexOptions opt(4, 9, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    for (const dttest::ModelDamage& d : dttest::modelDamages()) {
        SCOPED_TRACE(d.what);
        DytexMix mix = dttest::randomMixture(opt, 8, 400);
        d.damage(mix);
        store(mix);
        expectRefusedWhileReading(d.fault);
    }
}

// A component whose matrices do not have the form its options give, or whose observation
// noise variance is so small that its reciprocal overflows, is refused before the reduction,
// naming the component and the file, instead of failing inside it with a message of the
// linear algebra. A mixture with A = 0 in every component is not refused by that check.
TEST_F(WrenRun, ComponentsOfTheWrongFormAreRefusedNamingComponentAndFile) {
    const DytexOptions opt(3, 9, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    for (const dttest::ShapeDamage& d : dttest::shapeDamages()) {
        SCOPED_TRACE(d.what);
        DytexMix mix = dttest::randomMixture(opt, 8, 400);
        d.damage(mix.dt[1]);
        store(mix);
        expectRefusedWhileReading(d.fault);
        EXPECT_EQ(listing(root.path()).size(), 5u) << "wren wrote into the tree";
    }

    DytexMix still = dttest::randomMixture(opt, 8, 400);
    for (Dytex& c : still.dt) c.A.setTo(0.0);
    store(still);
    const dttest::ProgramRun run = wren();
    EXPECT_EQ(run.err.find("does not have the form"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("reciprocal overflows"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("reading the mixture"), std::string::npos) << run.err;
}

// An input that cannot be read or reduced ends the run with a non-zero status and a message
// that names the file; no weight is printed.
TEST_F(WrenRun, UnusableInputFailsNamingTheFile) {
    enum Kind { MISSING, TEXT, OTHER_RECORD, NO_COMPONENTS };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"missing", MISSING},
        {"not a container", TEXT},
        {"a container without a mixture", OTHER_RECORD},
        {"a mixture without components", NO_COMPONENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.file("testdata"));
        if (c.kind != MISSING) fs::create_directories(fs::path(input).parent_path());
        if (c.kind == TEXT) std::ofstream(input, std::ios::binary) << "not a mixture\n";
        if (c.kind == OTHER_RECORD || c.kind == NO_COMPONENTS) {
            Bufferer out(input, std::ios::out | std::ios::binary);
            if (c.kind == OTHER_RECORD)
                out.write("K", 4);
            else
                out.write(DytexMix(DytexOptions(2, 9, CovMatrix::COV_IID, CovMatrix::COV_DIAG,
                                                DytexOptions::NONZERO_YMEAN)));
            out.close();
        }

        const dttest::ProgramRun run = wren();
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(kInput), std::string::npos) << run.err;
        const std::vector<std::string> lines = dttest::splitLines(run.out);
        ASSERT_GE(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines[1], "Experiment Started: " + lines[0]);
        for (const std::string& line : lines) EXPECT_NE(line.rfind("Alpha", 0), 0u) << line;
        // Reading fails before the reduction prints anything.
        if (c.kind != NO_COMPONENTS) {
            EXPECT_EQ(lines.size(), 2u) << run.out;
        }
    }
}

// A readable mixture that cannot be reduced to 4 components stops the run before the
// reduction with a message that names the file and says what is wrong with the mixture.
TEST_F(WrenRun, MixtureUnfitForReductionToFourIsRefused) {
    const DytexOptions opt(2, 9, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    const DytexOptions wider(3, 9, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    struct Case {
        const char* name;
        std::vector<DytexOptions> components;
        const char* says;
    };
    const Case cases[] = {
        {"one component", {opt}, "holds 1 component; reducing to 4 needs at least 4"},
        {"two components", {opt, opt}, "holds 2 components; reducing to 4 needs at least 4"},
        {"components of other shapes", {opt, opt, opt, wider, opt}, "base component 4 has n=3, m=9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DytexMix mix(opt);
        for (size_t k = 0; k < c.components.size(); k++) {
            mix.dt.push_back(dttest::randomDytex(c.components[k], 200 + k));
            mix.alpha.push_back(1.0 / c.components.size());
        }
        store(mix);

        const dttest::ProgramRun run = wren();
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(kInput), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The library's own message, without OpenCV's source location and backtrace code.
        EXPECT_EQ(run.err.find("OpenCV("), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("build/bin"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("*** EM"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Alpha"), std::string::npos) << run.out;
    }
}

// Started from the repository root instead of build/bin, wren finds no mixture at its relative
// path and says where it has to run.
TEST_F(WrenRun, RunFromTheWrongFolderSaysWhereToRun) {
    generate("testdata", 7);
    const dttest::ProgramRun run = dttest::runProgram(root.path(), kBin + "/wren");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(kInput), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("build/bin"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("OpenCV("), std::string::npos) << run.err;
}

}  // namespace
