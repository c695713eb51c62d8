// kestrel end to end on a small generated tree: an interrupted first run, resumption, the
// log, the stored histograms, TF-IDF vectors and accuracies recomputed here from the files
// the program wrote, the report, a last run that only skips, and the same files and lines
// with one thread or four.
//
// The generated trials share their training videos, so every trial pools the same
// codebook. The first run is stopped by an unreadable reduced codebook planted in trial 2,
// right after it has reduced trial 1's codebook; the test then gives every trial trial 1's
// codebooks, which spares nineteen identical reductions (the costly step by far).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bufferer/Bufferer.h"
#include "dytex/DytexMix.h"
#include "support/DescriptorVariants.h"
#include "support/ProgramRun.h"
#include "support/RunComparison.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const int kTrials = 20, kCodewords = 16, kPooled = 16;
const char* const kLabels[8] = {"TF -CS-1: ", "TF -CS-3: ", "TF -SR-1: ", "TF -SR-3: ",
                                "IDF-CS-1: ", "IDF-CS-3: ", "IDF-SR-1: ", "IDF-SR-3: "};
const char* const kStages[9] = {"Experiment Started: ", "learning base DTs: ",   "Generating Base Codebook: ",
                                "Reducing Codebook: ",  "Generating Histograms: ", "Generating TFIDF: ",
                                "NN classification: ",  "Calculating accuracy: ", "Experiment Finish: "};
const std::regex kStamp("\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}");

struct Row {
    int cls;
    bool training;
    std::string stem, folder;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

template <class T>
T readRecord(const std::string& path, const std::string& name) {
    T v{};
    Bufferer buf(path, std::ios::in | std::ios::binary);
    buf.read(name, v);
    buf.close();
    return v;
}

// A generated tree in a temporary folder, and the folder two levels below it that the
// program runs from.
struct GeneratedTree {
    dttest::TempDir tmp;
    const std::string root = tmp.file("testdata/BoS/ucla9c8") + "/";
    const std::string work = tmp.file("run/here");

    GeneratedTree() {
        fs::create_directories(work);
        const dttest::ProgramRun gen = dttest::runProgram(
            tmp.path(), std::string(DTCORE_BIN_DIR) + "/dtgen kestrel testdata/BoS/ucla9c8 --seed 9");
        EXPECT_EQ(gen.status, 0) << gen.err;
    }
};

class KestrelRun : public ::testing::Test, protected GeneratedTree {
protected:
    const std::string rel = "../../testdata/BoS/ucla9c8/";  // as the program prints paths

    dttest::ProgramRun kestrel(const std::string& args = "") {
        return dttest::runProgram(work, std::string(DTCORE_BIN_DIR) + "/kestrel" + args);
    }

    // The ground truth of trial t, parsed here on its own.
    std::vector<Row> gtruth(int t) {
        std::vector<Row> rows;
        const std::string text = readAll(root + "gtruth/gtruth" + std::to_string(t) + ".txt");
        for (const std::string& line : dttest::splitLines(text)) {
            std::vector<std::string> f;
            std::stringstream ls(line);
            for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
            rows.push_back({std::stoi(f[0]), f[2] == "1", f[3] + "_" + f[4] + "_" + f[5],
                            rel + "videos/" + f[3] + "/" + f[4] + "/" + f[5]});
        }
        return rows;
    }

    std::string trialFile(const std::string& dir, int t, const std::string& name) {
        return root + dir + "/trial" + std::to_string(t) + "/" + name;
    }

    void expectLog() {
        const std::vector<std::string> log = dttest::splitLines(readAll(root + "log.txt"));
        ASSERT_EQ(log.size(), 9u);
        for (int i = 0; i < 9; ++i) {
            ASSERT_EQ(log[i].rfind(kStages[i], 0), 0u) << log[i];
            EXPECT_TRUE(std::regex_match(log[i].substr(std::string(kStages[i]).size()), kStamp)) << log[i];
        }
    }
};

TEST_F(KestrelRun, InterruptedRunResumesAndScoresItsOwnPredictions) {
    // --- First run: stops at the planted codebook of trial 2, after reducing trial 1. ---
    // A stored codebook is read where its stage skips it, so the run stops there, with the
    // file named and the advice to remove it, instead of going on with what it holds.
    fs::create_directories(root + "codebook/trial2");
    std::ofstream(trialFile("codebook", 2, "16-16.dtm")) << "not a container";
    const dttest::ProgramRun first = kestrel();
    ASSERT_NE(first.status, 0) << first.out;
    EXPECT_EQ(first.err, "kestrel: Header Mismatch! (file " + rel +
                             "codebook/trial2/16-16.dtm): not a readable stored mixture; remove it so that the next "
                             "run makes it anew\n");
    EXPECT_NE(first.out.find("Generating Reduce Codebook: " + rel + "codebook/trial1/16-16.dtm\n"), std::string::npos);
    EXPECT_NE(first.out.find("Reduced Codebbok Already Exists: " + rel + "codebook/trial2/16-16.dtm\n"),
              std::string::npos);
    EXPECT_EQ(count(first.out, "Total Time Taken :"), 12 + 1);  // 12 base mixtures, 1 reduction
    EXPECT_EQ(dttest::splitLines(readAll(root + "log.txt")).size(), 4u);
    EXPECT_TRUE(fs::exists(trialFile("codebook", 1, "16-16.dtm")));
    EXPECT_EQ(readAll(trialFile("codebook", 2, "16-16.dtm")), "not a container");
    // Same training videos, same pooled codebook, byte for byte.
    const std::string pooled = readAll(trialFile("codebook", 1, "16.dtm"));
    for (int t = 2; t <= kTrials; ++t) EXPECT_EQ(readAll(trialFile("codebook", t, "16.dtm")), pooled) << t;
    for (const Row& r : gtruth(1)) EXPECT_TRUE(fs::exists(root + "basedtm/" + r.stem + ".dtm")) << r.stem;

    for (int t = 2; t <= kTrials; ++t)
        for (const char* name : {"16.dtm", "16-16.dtm"})
            fs::copy_file(trialFile("codebook", 1, name), trialFile("codebook", t, name),
                          fs::copy_options::overwrite_existing);

    // --- Second run: resumes; arguments change nothing. ---
    const dttest::ProgramRun second = kestrel(" some ignored arguments");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(count(second.out, "Base DTM exists for: "), 12);
    for (const Row& r : gtruth(1))
        EXPECT_NE(second.out.find("Base DTM exists for: " + r.folder + "\n"), std::string::npos);
    EXPECT_EQ(count(second.out, "Base Codebbok Already Exists: "), kTrials);
    EXPECT_EQ(count(second.out, "Reduced Codebbok Already Exists: "), kTrials);
    expectLog();
    int stampLines = 0;
    for (const std::string& line : dttest::splitLines(second.out)) stampLines += std::regex_match(line, kStamp);
    EXPECT_EQ(stampLines, 9);

    // Histograms, TF-IDF vectors and accuracies, recomputed from the stored files.
    std::vector<double> sum(8, 0.0);
    int units = 0;
    for (int t = 1; t <= kTrials; ++t) {
        const std::vector<Row> rows = gtruth(t);
        std::vector<std::vector<int>> counts;
        for (const Row& r : rows) {
            const std::string hist = trialFile("histograms", t, r.stem + ".hist");
            EXPECT_NE(second.out.find("computing Histogram for: " + rel + "histograms/trial" + std::to_string(t) + "/" +
                                      r.stem + ".hist\n"),
                      std::string::npos);
            Bufferer buf(hist, std::ios::in | std::ios::binary);
            int likecount = 0;
            std::vector<int> Nk, patdt;
            buf.read("likecount", likecount);
            buf.read("Nk", Nk);
            buf.read("patdt", patdt);
            buf.close();
            ASSERT_EQ(Nk.size(), static_cast<size_t>(kCodewords));
            EXPECT_EQ(patdt.size(), 16u);  // 11 x 11 frames: a 4 x 4 grid of 5 x 5 windows
            EXPECT_EQ(likecount, kCodewords * static_cast<int>(patdt.size()));
            std::vector<int> recount(kCodewords, 0);
            for (int c : patdt) {
                ASSERT_TRUE(c >= 0 && c < kCodewords);
                ++recount[c];
            }
            EXPECT_EQ(recount, Nk);
            counts.push_back(Nk);
            ++units;
        }

        // Weights ln(training videos / training videos using the codeword), then per video
        // the normalised frequencies and normalised weighted frequencies.
        std::vector<double> w(kCodewords, 0.0);
        double lentrain = 0;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].training) {
                lentrain += 1;
                for (int c = 0; c < kCodewords; ++c) w[c] += counts[i][c] > 0;
            }
        for (double& x : w) x = x > 0 ? std::log(lentrain / x) : 0.0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::string path = trialFile("TFIDF", t, rows[i].stem + ".tfidf");
            Bufferer buf(path, std::ios::in | std::ios::binary);
            std::vector<double> TF, IDF;
            buf.read("TF", TF);
            buf.read("IDF", IDF);
            buf.close();
            double n = 0, z = 0;
            for (int c = 0; c < kCodewords; ++c) n += counts[i][c], z += w[c] * counts[i][c];
            for (int c = 0; c < kCodewords; ++c) {
                EXPECT_NEAR(TF[c], counts[i][c] / n, 1e-15);
                EXPECT_NEAR(IDF[c], w[c] * counts[i][c] / z, 1e-14);
            }
        }

        // Accuracy: the i-th test row against the i-th stored prediction.
        const auto rslt = readRecord<std::vector<std::vector<int>>>(
            trialFile("NNClassification", t, "nnclassrslt.bin"), "results");
        std::vector<int> truth;
        for (const Row& r : rows)
            if (!r.training) truth.push_back(r.cls);
        ASSERT_EQ(rslt.size(), truth.size());
        const auto acc = readRecord<std::vector<double>>(trialFile("Accuracy", t, "accuracy.bin"), "accuracy");
        ASSERT_EQ(acc.size(), 8u);
        for (int j = 0; j < 8; ++j) {
            int correct = 0;
            for (size_t i = 0; i < truth.size(); ++i) correct += rslt[i].at(j) == truth[i];
            EXPECT_DOUBLE_EQ(acc[j], 100.0 * correct / truth.size()) << "trial " << t << " method " << j;
            sum[j] += acc[j];
        }
    }

    // The report: 9 lines, the means with two decimals, the same on standard output.
    const std::string report = readAll(root + "Accuracy/avgaccuracy.txt");
    std::ostringstream wanted;
    wanted << "Average Results for different Methods:\n" << std::fixed << std::setprecision(2);
    for (int j = 0; j < 8; ++j) wanted << kLabels[j] << sum[j] / kTrials << "%\n";
    EXPECT_EQ(report, wanted.str());
    EXPECT_NE(second.out.find(report), std::string::npos);
    // Four classes: chance is 25%. The single nearest neighbour finds the class's own
    // training video.
    for (int j : {0, 2, 4, 6}) EXPECT_GE(sum[j] / kTrials, 75.0) << kLabels[j];

    // --- Third run: every unit is skipped and the same report is written again. ---
    fs::remove(root + "Accuracy/avgaccuracy.txt");
    const dttest::ProgramRun third = kestrel();
    ASSERT_EQ(third.status, 0) << third.err;
    for (const char* work : {"Generating", "computing", "Doing", "Computing", "Total Time"})
        EXPECT_EQ(third.out.find(work), std::string::npos) << work;
    EXPECT_EQ(count(third.out, "Histogram Already Exists: "), units);
    EXPECT_EQ(count(third.out, "TF-IDF Already Exists: "), units);
    EXPECT_EQ(count(third.out, "NN Classification rslt Already Exists: "), kTrials);
    EXPECT_EQ(count(third.out, "Accuracy file Already Exists: "), kTrials);
    EXPECT_EQ(readAll(root + "Accuracy/avgaccuracy.txt"), report);
    expectLog();

    // --- A removed histogram is computed again, alone; its TF-IDF file stays. ---
    const std::vector<Row> rows3 = gtruth(3);
    const std::string hist = trialFile("histograms", 3, rows3[1].stem + ".hist");
    const std::string before = readAll(hist);
    fs::remove(hist);
    const dttest::ProgramRun fourth = kestrel();
    ASSERT_EQ(fourth.status, 0) << fourth.err;
    EXPECT_EQ(count(fourth.out, "computing Histogram for: "), 1);
    EXPECT_EQ(count(fourth.out, "computing"), 1);
    EXPECT_EQ(readAll(hist), before);

    // Only the data that remaining work reads is checked: with every unit stored, the run goes
    // through with every video's data moved away; a histogram still to do whose video has no
    // data stops the run before any work, naming the file.
    std::vector<std::string> videoDirs;
    for (const auto& entry : fs::recursive_directory_iterator(root + "videos"))
        if (entry.path().filename() == "data") videoDirs.push_back(entry.path().parent_path().string());
    ASSERT_FALSE(videoDirs.empty());
    for (const std::string& dir : videoDirs) fs::rename(dir + "/data", dir + "/away");
    const dttest::ProgramRun away = kestrel();
    EXPECT_EQ(away.status, 0) << away.err;
    EXPECT_EQ(readAll(root + "Accuracy/avgaccuracy.txt"), report);
    fs::remove(hist);
    const dttest::ProgramRun needed = kestrel();
    EXPECT_EQ(needed.status, 1);
    EXPECT_NE(needed.err.find("kestrel: Unable to open data file " + rows3[1].folder + "/data"), std::string::npos)
        << needed.err;
    EXPECT_EQ(count(needed.out, "computing"), 0);
    for (const std::string& dir : videoDirs) fs::rename(dir + "/away", dir + "/data");

    // Descriptors that read as the same volume give the same histogram.
    const std::string descriptor = root + rows3[1].folder.substr(rel.size()) + "/descriptor";
    const std::string clean = readAll(descriptor);
    for (const auto& [what, text] : dttest::sameVolumeDescriptors(clean)) {
        SCOPED_TRACE(what);
        std::ofstream(descriptor, std::ios::binary | std::ios::trunc) << text;
        fs::remove(hist);
        const dttest::ProgramRun variant = kestrel();
        EXPECT_EQ(variant.status, 0) << variant.err;
        EXPECT_EQ(count(variant.out, "computing Histogram for: "), 1);
        EXPECT_EQ(readAll(hist), before);
    }
    std::ofstream(descriptor, std::ios::binary | std::ios::trunc) << clean;

    // The report also goes to standard output: when that cannot be written, the run fails
    // and says so.
    const dttest::ProgramRun full =
        dttest::runProgram(work, "{ " + std::string(DTCORE_BIN_DIR) + "/kestrel > /dev/full; }");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("kestrel: standard output could not be written"), std::string::npos) << full.err;
}

TEST_F(KestrelRun, StopsBeforeLearningOnAFaultyGroundTruth) {
    const struct {
        int trial;
        std::string text, expected;
    } cases[] = {
        {7, "2,0,1,class2,v1,clip\n2,0,2,class2,v2\n", "gtruth7.txt line 2: expected 6 comma-separated fields"},
        {4, "2,0,1,class2,v1,clip\n2,0,2,class2,v9,clip\n2,0,1,class2,v7,clip\n",
         "training video class2_v7_clip is not listed in"},
        {5, "2,0,2,class2,v1,clip\n", "trial5 has no training video"},
        {6, "2,0,1,class2,v1,clip\n", "trial6 has no test video"},
        // A path field that is a path would lead the stages' files out of the tree.
        {8, "2,0,1,class2,v1,clip\n2,0,2,..,..,escape\n", "gtruth8.txt line 2: path field 4 \"..\" is not a plain name"},
    };
    for (const auto& c : cases) {
        const std::string path = root + "gtruth/gtruth" + std::to_string(c.trial) + ".txt";
        const std::string saved = readAll(path);
        std::ofstream(path, std::ios::binary) << c.text;
        const dttest::ProgramRun run = kestrel();
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("OpenCV("), std::string::npos) << "the message alone: " << run.err;
        EXPECT_EQ(run.err.find("build/bin"), std::string::npos) << "the data folder is there: " << run.err;
        EXPECT_EQ(run.out.find("Generating BaseDTM"), std::string::npos);
        std::ofstream(path, std::ios::binary) << saved;
    }
    // A test video's folder gone: found before learning, not at the histograms after
    // every codebook reduction.
    const std::vector<Row> rows = gtruth(20);
    const auto test = std::find_if(rows.rbegin(), rows.rend(), [](const Row& r) { return !r.training; });
    ASSERT_NE(test, rows.rend());
    const std::string folder = root + test->folder.substr(rel.size()), moved = folder + ".away";
    fs::rename(folder, moved);
    const dttest::ProgramRun gone = kestrel();
    EXPECT_NE(gone.status, 0);
    EXPECT_NE(gone.err.find("video folder " + test->folder + " is missing"), std::string::npos) << gone.err;
    EXPECT_FALSE(fs::exists(root + "basedtm"));
    fs::rename(moved, folder);

    // A test video that cannot hold a patch window or has colour, and an output folder that
    // cannot be written: found before learning too, not after every codebook is reduced.
    const std::string descriptor = folder + "/descriptor", savedDescriptor = readAll(descriptor);
    const auto withLine = [&](const std::string& key, const std::string& value) {
        std::string text;
        for (const std::string& line : dttest::splitLines(savedDescriptor))
            text += (line.rfind("(" + key + " ", 0) == 0 ? "(" + key + " " + value + ")" : line) + "\n";
        return text;
    };
    const struct {
        std::string descriptor, blocked, expected;
    } late[] = {
        {withLine("_data_sets", "74"), "", "video " + test->folder + " has 74 frames of"},
        {withLine("_channels", "3"), "", "video " + test->folder + " has 3 channels"},
        {savedDescriptor, "NNClassification", "cannot make or write the output folder " + rel + "NNClassification"},
        {savedDescriptor, "histograms/trial17", "cannot make or write the output folder " + rel + "histograms/trial17"},
    };
    for (const auto& c : late) {
        std::ofstream(descriptor, std::ios::binary) << c.descriptor;
        if (!c.blocked.empty()) {
            fs::create_directories(fs::path(root + c.blocked).parent_path());
            std::ofstream(root + c.blocked) << "in the way";
        }
        const dttest::ProgramRun stopped = kestrel();
        if (!c.blocked.empty()) fs::remove(root + c.blocked);
        EXPECT_EQ(stopped.status, 1);
        EXPECT_NE(stopped.err.find("kestrel: " + c.expected), std::string::npos) << stopped.err;
        EXPECT_EQ(stopped.out.find("Generating BaseDTM"), std::string::npos);
        if (fs::exists(root + "basedtm")) {
            EXPECT_TRUE(fs::is_empty(root + "basedtm"));
        }
    }
    std::ofstream(descriptor, std::ios::binary) << savedDescriptor;
    for (const char* made : {"basedtm", "codebook", "histograms", "TFIDF", "NNClassification", "Accuracy"})
        fs::remove_all(root + made);

    fs::remove(root + "gtruth/gtruth20.txt");
    const dttest::ProgramRun run = kestrel();
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("cannot open ground-truth file " + rel + "gtruth/gtruth20.txt"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(root + "basedtm"));
}

// Inputs that once made the run wait for ever, or stop only after every codebook was learned:
// a named pipe or a folder in place of a ground-truth file, a named pipe for a video's
// descriptor, a test video whose data is missing, short or a pipe, a frame count that is no
// number. Each stops the run before anything is learned, naming the file. A waiting
// run is ended by timeout (status 124).
TEST_F(KestrelRun, InputsThatCannotBeReadStopBeforeLearning) {
    const std::vector<Row> rows = gtruth(20);
    const auto test = std::find_if(rows.rbegin(), rows.rend(), [](const Row& r) { return !r.training; });
    ASSERT_NE(test, rows.rend());
    const std::string folder = test->folder.substr(rel.size());
    const std::string descriptor = folder + "/descriptor", data = folder + "/data";
    const std::map<std::string, std::string> saved = dttest::filesUnder(root);
    const auto restore = [&] {
        for (const char* file : {"gtruth/gtruth3.txt", "gtruth/gtruth4.txt"}) fs::remove_all(root + file);
        fs::remove(root + descriptor);
        fs::remove(root + data);
        for (const auto& [path, bytes] : saved) std::ofstream(root + path, std::ios::binary) << bytes;
    };
    const auto pipe = [&](const std::string& file) {
        return [this, file] {
            fs::remove(root + file);
            mkfifo((root + file).c_str(), 0600);
        };
    };
    const std::string notRegular = " is not a regular file (a named pipe or a device)";
    const struct {
        const char* what;
        std::function<void()> edit;
        std::string message;
    } cases[] = {
        {"a pipe for a trial's ground truth", pipe("gtruth/gtruth3.txt"), rel + "gtruth/gtruth3.txt" + notRegular},
        {"a folder for a trial's ground truth",
         [&] {
             fs::remove(root + "gtruth/gtruth4.txt");
             fs::create_directory(root + "gtruth/gtruth4.txt");
         },
         rel + "gtruth/gtruth4.txt is a folder, not a regular file"},
        {"a pipe for a test video's descriptor", pipe(descriptor), rel + descriptor + notRegular},
        {"a pipe for a test video's data", pipe(data), rel + data + notRegular},
        {"a test video without data", [&] { fs::remove(root + data); }, "Unable to open data file " + rel + data},
        {"a test video's data one byte short",
         [&] { fs::resize_file(root + data, saved.at(data).size() - 1); },
         "data file " + rel + data + " is shorter than its descriptor announces"},
        {"a frame count without a number",
         [&] {
             std::string text = saved.at(descriptor);
             text.insert(text.find("(_data_sets ") + 12, "abc");
             std::ofstream(root + descriptor, std::ios::binary) << text;
         },
         "bad descriptor " + rel + descriptor + ": sizes are not positive whole numbers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.edit();
        const dttest::ProgramRun stopped =
            dttest::runProgram(work, "timeout 60 " + std::string(DTCORE_BIN_DIR) + "/kestrel");
        restore();
        EXPECT_EQ(stopped.status, 1);
        EXPECT_NE(stopped.err.find("kestrel: " + c.message), std::string::npos) << stopped.err;
        EXPECT_EQ(stopped.out.find("Generating BaseDTM"), std::string::npos);
        EXPECT_FALSE(fs::exists(root + "basedtm")) << "nothing learned";
    }
}

// A generated tree run with `threads` threads, reducing the codebooks of trials 1 and 2 only:
// the first run stops at an unreadable codebook planted in trial 3, the test gives every
// trial trial 1's codebooks (the trials pool the same one), and a second run completes.
struct TreeRunWithThreads : GeneratedTree {
    dttest::ProgramRun stopped, complete;

    explicit TreeRunWithThreads(int threads) {
        const std::string command =
            "OPENCV_FOR_THREADS_NUM=" + std::to_string(threads) + " " + std::string(DTCORE_BIN_DIR) + "/kestrel";
        fs::create_directories(root + "codebook/trial3");
        std::ofstream(root + "codebook/trial3/16-16.dtm") << "not a container";
        stopped = dttest::runProgram(work, command);
        for (int t = 2; t <= kTrials; ++t)
            for (const char* name : {"16.dtm", "16-16.dtm"})
                fs::copy_file(root + "codebook/trial1/" + name, root + "codebook/trial" + std::to_string(t) + "/" + name,
                              fs::copy_options::overwrite_existing);
        complete = dttest::runProgram(work, command);
    }
};

// Videos, codebooks, histograms and classifications are units run in parallel: with one
// thread and with four, every file and every printed line (times aside) is the same. A
// parallel run killed midway leaves whole files only and resumes to the same files.
TEST(KestrelThreads, OneOrFourThreadsAndAKilledRunGiveTheSameFiles) {
    TreeRunWithThreads one(1), four(4);
    for (const TreeRunWithThreads* r : {&one, &four}) {
        EXPECT_NE(r->stopped.status, 0);
        EXPECT_EQ(count(r->stopped.out, "Generating BaseDTM for: "), 12);
        EXPECT_EQ(count(r->stopped.out, "Generating Reduce Codebook: "), 2);
        ASSERT_EQ(r->complete.status, 0) << r->complete.err;
        EXPECT_GT(count(r->complete.out, "computing Histogram for: "), kTrials);
        EXPECT_EQ(count(r->complete.out, "Doing NN Classification for: "), kTrials);
    }
    EXPECT_EQ(dttest::maskTimes(four.stopped.out), dttest::maskTimes(one.stopped.out));
    EXPECT_EQ(four.stopped.err, one.stopped.err);
    EXPECT_EQ(dttest::maskTimes(four.complete.out), dttest::maskTimes(one.complete.out));
    EXPECT_EQ(four.complete.err, one.complete.err);

    std::map<std::string, std::string> want = dttest::filesUnder(one.root), got = dttest::filesUnder(four.root);
    want.erase("log.txt");  // its lines hold the times of the run
    got.erase("log.txt");
    dttest::expectSameFiles(got, want);

    // Everything but the codebooks made again (they are costly and the same, so the run
    // skips them), by a run killed while it learns the base mixtures side by side.
    const std::string& root = four.root;
    for (const char* dir : {"basedtm", "histograms", "TFIDF", "NNClassification", "Accuracy"})
        fs::remove_all(root + dir);
    const auto learned = [&] {
        return fs::exists(root + "basedtm") ? dttest::filesEndingIn(dttest::filesUnder(root + "basedtm"), ".dtm").size()
                                            : size_t(0);
    };
    {
        dttest::BackgroundProgram kestrel(four.work,
                                          "OPENCV_FOR_THREADS_NUM=4 " + std::string(DTCORE_BIN_DIR) + "/kestrel");
        for (int i = 0; i < 60000 && kestrel.running() && learned() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(kestrel.running()) << "the run ended before it was killed";
        kestrel.kill();
    }
    const size_t done = learned();
    EXPECT_GE(done, 2u);
    EXPECT_LT(done, 12u) << "killed after the stage";
    // What the killed run left under an output's name is whole; a temporary file of a unit
    // in flight is no output and is written anew.
    std::ifstream list(root + "gtruth/gtruth1.txt");
    int planted = 0;
    for (std::string line; std::getline(list, line);) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
        const std::string dtm = root + "basedtm/" + f.at(3) + "_" + f.at(4) + "_" + f.at(5) + ".dtm";
        if (dttest::expectWholeOrPlantHalfWritten(dtm)) ++planted;
    }
    EXPECT_EQ(planted, static_cast<int>(12 - done));

    const dttest::ProgramRun resumed = dttest::runProgram(
        four.work, "OPENCV_FOR_THREADS_NUM=4 " + std::string(DTCORE_BIN_DIR) + "/kestrel");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(count(resumed.out, "Generating BaseDTM for: "), planted);
    std::map<std::string, std::string> after = dttest::filesUnder(root);
    after.erase("log.txt");
    EXPECT_TRUE(dttest::filesEndingIn(after, ".tmp").empty());
    dttest::expectSameFiles(after, want);
}

TEST(KestrelElsewhere, RunFromAnotherFolderSaysWhereToRunIt) {
    dttest::TempDir tmp;
    const dttest::ProgramRun run = dttest::runProgram(tmp.path(), std::string(DTCORE_BIN_DIR) + "/kestrel");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err.rfind("kestrel: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("OpenCV("), std::string::npos) << "the message alone: " << run.err;
    EXPECT_NE(run.err.find("kestrel: the data folder ../../testdata/BoS/ucla9c8/ is not found from the working "
                           "directory " + tmp.path() + "; the programs run from build/bin\n"),
              std::string::npos)
        << run.err;
}

}  // namespace
