// heron end to end on a small generated tree: the log, the report recomputed from the
// stored rankings, the rankings themselves, resumption, the same files and lines with one
// thread or four, and a run killed midway.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bufferer/Bufferer.h"
#include "dytex/DytexMix.h"
#include "platInd/platInd.h"
#include "support/DescriptorVariants.h"
#include "support/ProgramRun.h"
#include "support/RecordBytes.h"
#include "support/RunComparison.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using dttest::TempDir;

namespace {

constexpr int kTags = 35;
constexpr int kTrials = 5;
// The generated tree's textures: its tags k and k + kTextures share their single training
// video, and its videos are the kTextures training videos and one test video showing both.
constexpr int kTextures = 2;
constexpr int kVideos = 3;
const std::string kBin = DTCORE_BIN_DIR;

std::string readAll(const std::string& path) { return dttest::readFileBytes(path); }

std::vector<std::string> lines(const std::string& text) { return dttest::splitLines(text); }

int countLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : lines(text)) n += line.rfind(prefix, 0) == 0;
    return n;
}

using Outcome = dttest::ProgramRun;
const auto run = dttest::runProgram;

// The working directory sits two levels below the folder that holds testdata/. Two textures
// on 15 x 15 frames (9 patches a video) show every behaviour of the six videos of the
// default tree for a fraction of its learning.
struct Tree {
    TempDir tmp;
    std::string work, root;
    Tree() {
        work = tmp.file("a/b");
        root = tmp.file("testdata/DERAZI/dyntex337/");
        fs::create_directories(work);
        fs::create_directories(root);
        const Outcome gen = run(tmp.path(), "'" + kBin + "/dtgen' heron '" + root + "' --textures " +
                                 std::to_string(kTextures) + " --size 15");
        EXPECT_EQ(gen.status, 0) << gen.out << gen.err;
    }
    Outcome heron() { return run(work, "'" + kBin + "/heron'"); }
    std::string heronCommand(int threads) const {
        return "OPENCV_FOR_THREADS_NUM=" + std::to_string(threads) + " '" + kBin + "/heron'";
    }
    Outcome heron(int threads) { return run(work, heronCommand(threads)); }
};

// The ground truth, parsed here independently of the program's reader.
struct Gtruth {
    std::vector<std::string> tags, videos;
    std::vector<std::set<std::string>> carried;
    std::vector<std::vector<int>> test;  // 0-based test ids per trial
};

std::vector<std::string> splitNames(const std::string& inner) {
    std::vector<std::string> names;
    std::istringstream in(inner);
    for (std::string name; std::getline(in, name, ',');) {
        name.erase(0, name.find_first_not_of(' '));
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

Gtruth readGtruth(const std::string& root) {
    Gtruth g;
    const std::vector<std::string> gt = lines(readAll(root + "videos/dyntexgtruth.txt"));
    const std::string& vocab = gt.at(1);
    g.tags = splitNames(vocab.substr(1, vocab.size() - 2));
    // Video lines as the generator writes them: "<number> <name>:{<tag>, <tag>, ...}".
    for (size_t i = 3; i < gt.size() && !gt[i].empty(); ++i) {
        const std::string& line = gt[i];
        const size_t space = line.find(' '), colon = line.find(":{");
        EXPECT_TRUE(space != std::string::npos && colon != std::string::npos && line.back() == '}') << line;
        g.videos.push_back(line.substr(space + 1, colon - space - 1));
        const std::vector<std::string> tags = splitNames(line.substr(colon + 2, line.size() - colon - 3));
        g.carried.emplace_back(tags.begin(), tags.end());
    }
    const std::vector<std::string> tr = lines(readAll(root + "videos/dyntexExperimentalSetup.txt"));
    for (size_t i = 0; i + 2 < tr.size(); ++i)
        if (tr[i].rfind("Trial-", 0) == 0) {
            const std::string& test = tr[i + 2];
            std::vector<int> ids;
            for (const std::string& n : splitNames(test.substr(test.find('{') + 1, test.find('}') - test.find('{') - 1)))
                ids.push_back(std::stoi(n) - 1);
            g.test.push_back(ids);
        }
    return g;
}

std::vector<int> ranking(const std::string& root, int trial, const std::string& video) {
    std::vector<int> smnlab;
    Bufferer in(root + "ann/trial" + std::to_string(trial) + "/" + video + ".bin", std::ios::in | std::ios::binary);
    in.read("smnlab", smnlab);
    in.close();
    return smnlab;
}

std::string row(const char* first, double p, double r, double f) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%-20s%-20.3f%-20.3f%-20.3f", first, p, r, f);
    return buf;
}

// The report lines expected from the stored rankings: precision, recall and F-measure of
// each tag at each level from the sets of annotated and of carrying test videos, averaged
// over the trials.
std::vector<std::string> expectedReport(const std::string& root, const Gtruth& g) {
    std::vector<std::vector<double>> P(kTags, std::vector<double>(kTags, 0.0)), R = P, F = P;
    for (int t = 0; t < kTrials; ++t) {
        std::map<int, std::vector<int>> rank;
        for (int v : g.test[t]) rank[v] = ranking(root, t + 1, g.videos[v]);
        for (int L = 1; L <= kTags; ++L)
            for (int k = 0; k < kTags; ++k) {
                int a = 0, c = 0, b = 0;
                for (int v : g.test[t]) {
                    const bool annotated = std::find(rank[v].begin(), rank[v].begin() + L, k) != rank[v].begin() + L;
                    const bool carries = g.carried[v].count(g.tags[k]) > 0;
                    a += annotated, c += carries, b += annotated && carries;
                }
                const double p = a ? double(b) / a : 0.0, r = c ? double(b) / c : 0.0;
                P[L - 1][k] += p;
                R[L - 1][k] += r;
                F[L - 1][k] += (p > 0 && r > 0) ? 2 * p * r / (p + r) : 0.0;
            }
    }
    for (auto* table : {&P, &R, &F})
        for (auto& levelRow : *table)
            for (double& v : levelRow) v /= kTrials;

    const int order[kTags] = {23, 22, 14, 5, 9, 3, 1, 8, 18, 15, 26, 12, 21, 10, 17, 24, 7, 13,
                              0, 27, 6, 11, 19, 4, 25, 2, 16, 20, 29, 32, 34, 31, 33, 30, 28};
    std::vector<std::string> out = {"Precison, Recall and Fmeasure at level 3 for all tags:",
                                    row("Tag Name ", 0, 0, 0).substr(0, 20) + "Precision           Recall              F-Measure           "};
    double group[2][3] = {{0, 0, 0}, {0, 0, 0}};
    for (int pos = 0; pos < kTags; ++pos) {
        const int k = order[pos];
        out.push_back(row(g.tags[k].c_str(), P[2][k], R[2][k], F[2][k]));
        double* s = group[pos < 28 ? 0 : 1];
        s[0] += P[2][k], s[1] += R[2][k], s[2] += F[2][k];
    }
    out.push_back(row("Process", group[0][0] / 28, group[0][1] / 28, group[0][2] / 28));
    out.push_back(row("Structural", group[1][0] / 7, group[1][1] / 7, group[1][2] / 7));
    out.push_back("Average Precison, Recall and Fmeasure at level 3:");
    out.push_back("Average Precision Average Recall      Average F-Measure   ");
    std::vector<std::string> levels;
    std::string level3;
    for (int l = 0; l < kTags; ++l) {
        double p = 0, r = 0, f = 0;
        for (int k = 0; k < kTags; ++k) p += P[l][k], r += R[l][k], f += F[l][k];
        levels.push_back(row(std::to_string(l + 1).c_str(), p / kTags, r / kTags, f / kTags));
        if (l == 2) level3 = levels.back().substr(20);
    }
    out.push_back(level3);
    out.push_back("Average Precison, Recall and Fmeasure at all levels ");
    out.push_back("Level:              Average Precision   Average Recall      Average F-Measure   ");
    out.insert(out.end(), levels.begin(), levels.end());
    return out;
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[e.path().string()] = readAll(e.path().string());
    return files;
}

// The generated tags of one texture share their single training video, and the trials share
// their split, so trial 1's model of tag k serves as the model of every tag of k's texture
// (k mod kTextures) in every trial: a copy holds the very bytes the run would make.
void copyFirstTagModels(const std::string& root, const Gtruth& g) {
    for (int t = 1; t <= kTrials; ++t) {
        fs::create_directories(root + "tagdtm/trial" + std::to_string(t));
        for (int k = 0; k < kTags; ++k)
            if (t > 1 || k >= kTextures)
                fs::copy_file(root + "tagdtm/trial1/" + g.tags[k % kTextures] + ".dtm",
                              root + "tagdtm/trial" + std::to_string(t) + "/" + g.tags[k] + ".dtm",
                              fs::copy_options::overwrite_existing);
    }
}

// A run of the experiment with `threads` threads that reduces only trial 1's first tag model
// of each texture: the first run stops at a file in the place of the next tag's model (its
// stage reads a model it skips, and this one is no container); the models are then copied
// and a second run completes the experiment.
struct RunWithThreads {
    Tree tree;
    Outcome stopped, complete;
    explicit RunWithThreads(int threads) {
        const Gtruth g = readGtruth(tree.root);
        const std::string blocker = tree.root + "tagdtm/trial1/" + g.tags[kTextures] + ".dtm";
        fs::create_directories(tree.root + "tagdtm/trial1");
        std::ofstream(blocker) << "in the way";
        stopped = tree.heron(threads);
        fs::remove(blocker);
        copyFirstTagModels(tree.root, g);
        complete = tree.heron(threads);
    }
};

// The files of a tree but its log, whose lines hold the times of the run.
std::map<std::string, std::string> outputs(const std::string& root) {
    std::map<std::string, std::string> files = dttest::filesUnder(root);
    files.erase("log.txt");
    return files;
}

}  // namespace

// Videos, tag models and annotations are units run in parallel: with one thread and with
// four, every file and every printed line (times aside) is the same. A parallel run killed
// midway leaves whole files only and resumes to the same files.
TEST(HeronEndToEnd, OneOrFourThreadsAndAKilledRunGiveTheSameFiles) {
    RunWithThreads one(1), four(4);
    for (const RunWithThreads* r : {&one, &four}) {
        EXPECT_NE(r->stopped.status, 0);
        EXPECT_EQ(countLines(r->stopped.out, "Generating BaseDTM for: "), kVideos);
        EXPECT_EQ(countLines(r->stopped.out, "Learning Tag model: "), kTextures);
        ASSERT_EQ(r->complete.status, 0) << r->complete.err;
        EXPECT_EQ(countLines(r->complete.out, "annotating: "), kVideos * kTrials);
    }
    EXPECT_EQ(dttest::maskTimes(four.stopped.out), dttest::maskTimes(one.stopped.out));
    EXPECT_EQ(four.stopped.err, one.stopped.err);
    EXPECT_EQ(dttest::maskTimes(four.complete.out), dttest::maskTimes(one.complete.out));
    const std::map<std::string, std::string> want = outputs(one.tree.root);
    dttest::expectSameFiles(outputs(four.tree.root), want);

    // Base mixtures and annotations made again, by a run killed once a video is learned, while
    // the others are learned beside it.
    const std::string& root = four.tree.root;
    for (const char* dir : {"basedtm", "ann", "results"}) fs::remove_all(root + dir);
    const auto learned = [&] {
        return fs::exists(root + "basedtm") ? dttest::filesEndingIn(dttest::filesUnder(root + "basedtm"), ".dtm").size()
                                            : size_t(0);
    };
    {
        dttest::BackgroundProgram heron(four.tree.work, four.tree.heronCommand(4));
        for (int i = 0; i < 60000 && heron.running() && learned() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(heron.running()) << "the run ended before it was killed";
        heron.kill();
    }
    const Gtruth g = readGtruth(root);
    const size_t done = learned();
    EXPECT_GE(done, 1u);
    EXPECT_LT(done, g.videos.size()) << "killed after the stage";
    // What a killed run leaves under an output's name is whole; a temporary file of a unit
    // in flight is no output and is written anew.
    for (const std::string& v : g.videos) {
        dttest::expectWholeOrPlantHalfWritten(root + "basedtm/" + v + ".dtm");
    }
    fs::create_directories(root + "ann/trial1");
    std::ofstream(root + "ann/trial1/" + g.videos[0] + ".txt.tmp") << "half";

    const Outcome resumed = four.tree.heron(4);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(countLines(resumed.out, "Generating BaseDTM for: "), static_cast<int>(g.videos.size() - done));
    const std::map<std::string, std::string> after = outputs(root);
    EXPECT_TRUE(dttest::filesEndingIn(after, ".tmp").empty());
    dttest::expectSameFiles(after, want);
}

TEST(HeronEndToEnd, RunsReportsAndResumes) {
    Tree tree;
    const std::string& root = tree.root;
    const Gtruth g = readGtruth(root);
    const int numVideos = static_cast<int>(g.videos.size());
    ASSERT_EQ(g.tags.size(), size_t(kTags));
    ASSERT_EQ(g.test.size(), size_t(kTrials));

    // The generated trials share one split, so trial 1's tag mixtures serve every trial:
    // a file that is no mixture in the place of trial 2's first tag mixture stops the first
    // run where its stage reads it, and the mixtures copied from trial 1 are then skipped as
    // done.
    fs::create_directories(root + "tagdtm/trial2");
    std::ofstream(root + "tagdtm/trial2/" + g.tags[0] + ".dtm") << "in the way";
    const Outcome stopped = tree.heron();
    EXPECT_NE(stopped.status, 0);
    EXPECT_NE(stopped.err.find("tagdtm/trial2/" + g.tags[0] + ".dtm"), std::string::npos) << stopped.err;
    EXPECT_EQ(countLines(stopped.out, "Generating BaseDTM for: "), numVideos);
    EXPECT_EQ(countLines(stopped.out, "Learning Tag model: "), kTags);
    EXPECT_EQ(countLines(stopped.out, "Learning Tag model: ../../testdata/DERAZI/dyntex337/tagdtm/trial1/"), kTags);
    fs::remove_all(root + "tagdtm/trial2");
    for (int t = 2; t <= kTrials; ++t)
        fs::copy(root + "tagdtm/trial1", root + "tagdtm/trial" + std::to_string(t), fs::copy_options::recursive);

    const Outcome first = tree.heron();
    ASSERT_EQ(first.status, 0) << first.err << first.out.substr(first.out.size() > 4000 ? first.out.size() - 4000 : 0);

    // The log: six stage labels, each followed by a timestamp.
    const std::vector<std::string> log = lines(readAll(root + "log.txt"));
    const char* labels[] = {"Experiment Started: ", "learning base DTs: ", "learning Tag DTs: ",
                            "annotating videos: ", "Computing precisionr recall: ", "Experiment Finish: "};
    ASSERT_EQ(log.size(), 6u);
    // "YYYY-mm-dd-HH-MM-SS": digits with a dash after the year and every later pair but the last.
    const auto isStamp = [](const std::string& t) {
        if (t.size() != 19) return false;
        for (size_t i = 0; i < t.size(); ++i)
            if ((i == 4 || i == 7 || i == 10 || i == 13 || i == 16) ? t[i] != '-' : !std::isdigit(static_cast<unsigned char>(t[i])))
                return false;
        return true;
    };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(log[i].rfind(labels[i], 0), 0u) << log[i];
        EXPECT_TRUE(isStamp(log[i].substr(std::string(labels[i]).size()))) << log[i];
    }

    EXPECT_EQ(countLines(first.out, "Base DTM exists for: "), numVideos);
    EXPECT_EQ(countLines(first.out, "Tag model Already exists: "), kTags * kTrials);
    EXPECT_EQ(countLines(first.out, "annotating: "), numVideos * kTrials);
    EXPECT_EQ(countLines(first.out, "Generating PR for trial: "), kTrials);

    // The report, recomputed from the stored rankings and the ground truth.
    const std::string report = readAll(root + "results/results.txt");
    const std::vector<std::string> expected = expectedReport(root, g);
    const std::vector<std::string> got = lines(report);
    ASSERT_EQ(got.size(), 79u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "report line " << i + 1;
    EXPECT_NE(first.out.find(report), std::string::npos) << "the report also goes to standard output";

    // A video's own tags rank at the top: the tags of a video that shows one texture (at
    // most 9) all come first; a video showing two textures has the tags of the texture it
    // is best explained by (at least 8) first.
    for (int t = 1; t <= kTrials; ++t)
        for (int v = 0; v < numVideos; ++v) {
            const std::vector<int> smnlab = ranking(root, t, g.videos[v]);
            ASSERT_EQ(smnlab.size(), size_t(kTags));
            const size_t top = g.carried[v].size() <= 9 ? g.carried[v].size() : 8;
            for (size_t r = 0; r < top; ++r)
                EXPECT_TRUE(g.carried[v].count(g.tags[smnlab[r]])) << "trial " << t << " video " << g.videos[v] << " rank " << r;
        }

    // A readable annotation per video and trial, ending its last line.
    const std::vector<std::string> ann = lines(readAll(root + "ann/trial1/" + g.videos[0] + ".txt"));
    ASSERT_EQ(ann.size(), 4u);
    EXPECT_EQ(ann[0], g.videos[0]);
    EXPECT_EQ(ann[1].rfind("Gtruth: {", 0), 0u);
    EXPECT_EQ(ann[2].rfind("DTM-HEM: {", 0), 0u);
    EXPECT_TRUE(ann[3] == "Train Video" || ann[3] == "Test Video");

    // A second run skips every unit and writes the same report; only the log changes.
    const auto before = snapshot(root);
    const Outcome second = tree.heron();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(countLines(second.out, "Base DTM exists for: "), numVideos);
    EXPECT_EQ(countLines(second.out, "Tag model Already exists: "), kTags * kTrials);
    EXPECT_EQ(countLines(second.out, "annotation Already exists: "), numVideos * kTrials);
    EXPECT_EQ(countLines(second.out, "PR Already Exist: "), kTrials);
    for (const char* work : {"Generating", "Learning", "annotating: ", "No of patches"})
        EXPECT_EQ(countLines(second.out, work), 0) << work;
    auto after = snapshot(root);
    EXPECT_NE(after[root + "log.txt"], "");
    after[root + "log.txt"] = before.at(root + "log.txt");
    EXPECT_TRUE(after == before) << "a second run changed an output";

    // A list.vec that leaves out a training video whose base mixture is stored: nothing is
    // left to learn for it, and the run goes through to the same report.
    {
        const std::string listPath = root + "videos/list.vec";
        const std::string listBytes = readAll(listPath);
        std::vector<std::string> names;
        {
            Bufferer in(listPath, std::ios::in | std::ios::binary);
            in.read("list", names);
            in.close();
        }
        int trainee = 0;
        while (std::find(g.test[0].begin(), g.test[0].end(), trainee) != g.test[0].end()) ++trainee;
        names.erase(std::find(names.begin(), names.end(), g.videos[trainee]));
        {
            Bufferer out(listPath, std::ios::out | std::ios::binary);
            out.write("list", names);
            out.close();
        }
        const Outcome unlisted = tree.heron();
        std::ofstream(listPath, std::ios::binary | std::ios::trunc) << listBytes;
        ASSERT_EQ(unlisted.status, 0) << unlisted.err;
        EXPECT_EQ(countLines(unlisted.out, "Base DTM exists for: "), numVideos - 1);
        EXPECT_EQ(countLines(unlisted.out, "Generating"), 0);
        EXPECT_EQ(readAll(root + "results/results.txt"), report);
    }

    // Removing one annotation mark redoes that video only; the trial's results are reused.
    const std::string mark = root + "ann/trial3/" + g.videos[2] + ".txt";
    ASSERT_TRUE(fs::remove(mark));
    const Outcome third = tree.heron();
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(countLines(third.out, "annotating: "), 1);
    EXPECT_EQ(countLines(third.out, "annotating: ../../testdata/DERAZI/dyntex337/ann/trial3/" + g.videos[2] + ".txt"), 1);
    EXPECT_EQ(readAll(mark), before.at(mark));
    EXPECT_EQ(readAll(root + "results/results.txt"), report);

    // Only the data that remaining work reads is checked: with every unit stored, the run goes
    // through to the same report with every video's data moved away; a unit still to do whose
    // video has no data stops the run before any work, naming the file.
    const std::string video2 = root + "videos/" + g.videos[2];
    const std::string bin = root + "ann/trial3/" + g.videos[2] + ".bin";
    for (const std::string& v : g.videos) fs::rename(root + "videos/" + v + "/data", root + "videos/" + v + "/away");
    const Outcome away = tree.heron();
    EXPECT_EQ(away.status, 0) << away.err;
    EXPECT_EQ(readAll(root + "results/results.txt"), report);
    ASSERT_TRUE(fs::remove(mark));
    const Outcome needed = tree.heron();
    EXPECT_EQ(needed.status, 1);
    EXPECT_NE(needed.err.find("heron: Unable to open data file ../../testdata/DERAZI/dyntex337/videos/" + g.videos[2] +
                              "/data"),
              std::string::npos)
        << needed.err;
    EXPECT_EQ(countLines(needed.out, "annotating: "), 0);
    for (const std::string& v : g.videos) fs::rename(root + "videos/" + v + "/away", root + "videos/" + v + "/data");

    // Descriptors that read as the same volume annotate the video to the same files.
    const std::string clean = readAll(video2 + "/descriptor");
    for (const auto& [what, text] : dttest::sameVolumeDescriptors(clean)) {
        SCOPED_TRACE(what);
        std::ofstream(video2 + "/descriptor", std::ios::binary | std::ios::trunc) << text;
        fs::remove(mark);
        const Outcome variant = tree.heron();
        EXPECT_EQ(variant.status, 0) << variant.err;
        EXPECT_EQ(countLines(variant.out, "annotating: "), 1);
        EXPECT_EQ(readAll(mark), before.at(mark));
        EXPECT_EQ(readAll(bin), before.at(bin));
    }
    std::ofstream(video2 + "/descriptor", std::ios::binary | std::ios::trunc) << clean;

    // The report also goes to standard output: when that cannot be written, the run fails
    // and says so, although every file is complete.
    const Outcome full = run(tree.work, "{ '" + kBin + "/heron' > /dev/full; }");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("heron: standard output could not be written"), std::string::npos) << full.err;
    EXPECT_EQ(readAll(root + "results/results.txt"), report);

    // A video without any patch that varies enough stops the run with its name, instead
    // of storing a ranking made of NaN.
    const std::string data = root + "videos/" + g.videos[0] + "/data";
    const size_t bytes = readAll(data).size();
    std::ofstream(data, std::ios::binary | std::ios::trunc) << std::string(bytes, char(100));
    const std::string mark1 = root + "ann/trial1/" + g.videos[0] + ".txt";
    ASSERT_TRUE(fs::remove(mark1));
    const Outcome fourth = tree.heron();
    EXPECT_NE(fourth.status, 0);
    EXPECT_NE(fourth.err.find("video ../../testdata/DERAZI/dyntex337/videos/" + g.videos[0] +
                              " has no patch that passes the variance test"),
              std::string::npos)
        << fourth.err;
    EXPECT_FALSE(fs::exists(mark1));
}

TEST(HeronEndToEnd, BadInputStopsBeforeLearning) {
    Tree tree;
    const std::string gt = tree.root + "videos/dyntexgtruth.txt";
    std::string text = readAll(gt);
    text.insert(text.find('{') + 1, "extra, ");  // a 36th tag in the vocabulary
    std::ofstream(gt, std::ios::binary) << text;

    const Outcome r = tree.heron();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("../../testdata/DERAZI/dyntex337/videos/dyntexgtruth.txt: the tag list holds 36 names"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("OpenCV("), std::string::npos) << "the message alone: " << r.err;
    EXPECT_EQ(r.err.find("build/bin"), std::string::npos) << "the data folder is there: " << r.err;
    EXPECT_FALSE(fs::exists(tree.root + "basedtm")) << "nothing learned";
    EXPECT_EQ(lines(readAll(tree.root + "log.txt")).size(), 1u);

    // A test video's folder gone: found before learning, not when the annotation stage
    // reaches it after every tag model is learned.
    text.erase(text.find('{') + 1, 7);
    std::ofstream(gt, std::ios::binary) << text;
    const Gtruth g = readGtruth(tree.root);
    const int v = g.test[0].back();
    fs::rename(tree.root + "videos/" + g.videos[v], tree.root + "videos/away");
    const Outcome gone = tree.heron();
    EXPECT_NE(gone.status, 0);
    EXPECT_NE(gone.err.find("../../testdata/DERAZI/dyntex337/videos/dyntexgtruth.txt, line " + std::to_string(v + 4) +
                            ": video folder ../../testdata/DERAZI/dyntex337/videos/" + g.videos[v] + " is missing"),
              std::string::npos)
        << gone.err;
    EXPECT_FALSE(fs::exists(tree.root + "basedtm")) << "nothing learned";
}

// Inputs that used to be found only after learning, or never: a name in list.vec that is a
// path, a training video missing from list.vec, a video that cannot hold a patch window or
// has colour, and an output folder that cannot be written. Each stops the run before
// anything is learned, naming what is wrong.
TEST(HeronEndToEnd, InputsOnceFoundLateStopBeforeLearning) {
    Tree tree;
    const std::string& root = tree.root;
    const std::string rel = "../../testdata/DERAZI/dyntex337/";
    const Gtruth g = readGtruth(root);
    const std::string listPath = root + "videos/list.vec";
    std::vector<std::string> names;
    {
        Bufferer in(listPath, std::ios::in | std::ios::binary);
        in.read("list", names);
        in.close();
    }
    const auto writeList = [&](const std::vector<std::string>& list) {
        Bufferer out(listPath, std::ios::out | std::ios::binary);
        out.write("list", list);
        out.close();
    };
    // The descriptor of the last test video of trial 1, with one line replaced.
    const std::string video = g.videos[g.test[0].back()];
    const std::string descriptor = root + "videos/" + video + "/descriptor";
    const std::string savedDescriptor = readAll(descriptor);
    const auto setDescriptorLine = [&](const std::string& key, const std::string& value) {
        std::string text;
        for (const std::string& line : lines(savedDescriptor))
            text += (line.rfind("(" + key + " ", 0) == 0 ? "(" + key + " " + value + ")" : line) + "\n";
        std::ofstream(descriptor, std::ios::binary) << text;
    };
    // The generated trials train on every video they do not test.
    int firstTraining = 0;
    while (std::find(g.test[0].begin(), g.test[0].end(), firstTraining) != g.test[0].end()) ++firstTraining;
    const std::string trainee = g.videos[firstTraining];

    const struct {
        const char* what;
        std::function<void()> edit, undo;
        std::string message;
    } cases[] = {
        {"a listed name that climbs out of the tree",
         [&] {
             std::vector<std::string> list = names;
             list.push_back("../../escape");
             writeList(list);
         },
         [&] { writeList(names); },
         rel + "videos/list.vec, name " + std::to_string(names.size() + 1) +
             ": video name \"../../escape\" is not a plain name"},
        {"a training video missing from the list",
         [&] {
             std::vector<std::string> list;
             for (const std::string& n : names)
                 if (n != trainee) list.push_back(n);
             writeList(list);
         },
         [&] { writeList(names); },
         "video \"" + trainee + "\", a training video of trial 1, is not listed in " + rel + "videos/list.vec"},
        {"a test video with three channels", [&] { setDescriptorLine("_channels", "3"); },
         [&] { std::ofstream(descriptor, std::ios::binary) << savedDescriptor; },
         "video " + rel + "videos/" + video + " has 3 channels"},
        {"a test video shorter than the window", [&] { setDescriptorLine("_data_sets", "19"); },
         [&] { std::ofstream(descriptor, std::ios::binary) << savedDescriptor; },
         "video " + rel + "videos/" + video + " has 19 frames of"},
        {"a file where the tag mixtures go", [&] { std::ofstream(root + "tagdtm") << "in the way"; },
         [&] { fs::remove(root + "tagdtm"); }, "cannot make or write the output folder " + rel + "tagdtm/"},
        {"a file where trial 3's annotations go",
         [&] {
             fs::create_directories(root + "ann");
             std::ofstream(root + "ann/trial3") << "in the way";
         },
         [&] { fs::remove_all(root + "ann"); }, "cannot make or write the output folder " + rel + "ann/trial3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.edit();
        const Outcome r = tree.heron();
        c.undo();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("heron: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("OpenCV("), std::string::npos) << r.err;
        EXPECT_EQ(countLines(r.out, "Generating BaseDTM for: "), 0) << r.out;
        // basedtm/../../escape.dtm, had the name been followed.
        EXPECT_FALSE(fs::exists(tree.tmp.file("testdata/DERAZI/escape.dtm")));
        if (fs::exists(root + "basedtm")) {
            EXPECT_TRUE(fs::is_empty(root + "basedtm"));
        }
    }
}

// Inputs that once made the run wait for ever or fail after hours of learning: a named pipe
// in place of an input file, a test video whose data is missing, short or a pipe, a
// descriptor whose size is no number or whose later line asks for more than the data holds, a
// video larger than memory.
// Each stops the run before anything is learned, naming the file. A waiting run is ended by
// timeout (status 124).
TEST(HeronEndToEnd, InputsThatCannotBeReadStopBeforeLearning) {
    Tree tree;
    const std::string& root = tree.root;
    const std::string rel = "../../testdata/DERAZI/dyntex337/";
    const Gtruth g = readGtruth(root);
    const std::string video = "videos/" + g.videos[g.test[0].back()];
    const std::string descriptor = video + "/descriptor", data = video + "/data";
    const std::map<std::string, std::string> saved = snapshot(root + "videos");
    const auto restore = [&] {
        for (const auto& [path, bytes] : saved) {
            fs::remove(path);
            std::ofstream(path, std::ios::binary) << bytes;
        }
    };
    const auto pipe = [&](const std::string& file) {
        return [&root, file] {
            fs::remove(root + file);
            mkfifo((root + file).c_str(), 0600);
        };
    };
    const auto withDescriptorLine = [&](const std::string& key, const std::string& value, bool added) {
        return [&, key, value, added] {
            std::string text;
            for (const std::string& line : lines(saved.at(root + descriptor))) {
                const bool match = line.rfind("(" + key + " ", 0) == 0;
                text += (match && !added ? "(" + key + " " + value + ")" : line) + "\n";
                if (match && added) text += "(" + key + " " + value + ")\n";
            }
            std::ofstream(root + descriptor, std::ios::binary) << text;
        };
    };
    const std::string frames = [&] {
        for (const std::string& line : lines(saved.at(root + descriptor)))
            if (line.rfind("(_data_sets ", 0) == 0) return line.substr(12, line.size() - 13);
        return std::string();
    }();
    // As many frames as make the video a page larger than the machine's memory, in a sparse file.
    const double frameBytes = static_cast<double>(saved.at(root + data).size()) / std::stod(frames);
    const long long hugeFrames = static_cast<long long>(PlatInd::physicalMemory() / frameBytes) + 1;
    const std::string notRegular = " is not a regular file (a named pipe or a device)";
    const struct {
        const char* what;
        std::function<void()> edit;
        std::string message;
    } cases[] = {
        {"a pipe for the ground truth", pipe("videos/dyntexgtruth.txt"), rel + "videos/dyntexgtruth.txt" + notRegular},
        {"a pipe for the trials", pipe("videos/dyntexExperimentalSetup.txt"),
         rel + "videos/dyntexExperimentalSetup.txt" + notRegular},
        {"a pipe for the video list", pipe("videos/list.vec"), rel + "videos/list.vec" + notRegular},
        {"a pipe for a test video's descriptor", pipe(descriptor), rel + descriptor + notRegular},
        {"a pipe for a test video's data", pipe(data), rel + data + notRegular},
        {"a test video without data", [&] { fs::remove(root + data); }, "Unable to open data file " + rel + data},
        {"a test video's data one byte short",
         [&] { fs::resize_file(root + data, saved.at(root + data).size() - 1); },
         "data file " + rel + data + " is shorter than its descriptor announces"},
        {"a frame count without a number", withDescriptorLine("_data_sets", "abc" + frames, false),
         "bad descriptor " + rel + descriptor + ": sizes are not positive whole numbers"},
        {"a later frame count beyond the data", withDescriptorLine("_data_sets", frames + "0", true),
         "data file " + rel + data + " is shorter than its descriptor announces"},
        {"a video larger than memory",
         [&] {
             withDescriptorLine("_data_sets", std::to_string(hugeFrames), false)();
             fs::resize_file(root + data, static_cast<std::uintmax_t>(hugeFrames * frameBytes));
         },
         "video " + rel + video + " does not fit in memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.edit();
        const Outcome r = run(tree.work, "timeout 60 '" + kBin + "/heron'");
        restore();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("heron: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("OpenCV("), std::string::npos) << r.err;
        EXPECT_EQ(countLines(r.out, "Generating BaseDTM for: "), 0) << r.out;
        EXPECT_FALSE(fs::exists(root + "basedtm")) << "nothing learned";
        EXPECT_FALSE(fs::exists(root + "tagdtm"));
    }
}

TEST(HeronEndToEnd, RunFromAnotherFolderSaysWhereToRunIt) {
    TempDir tmp;
    const Outcome r = run(tmp.path(), "'" + kBin + "/heron'");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("heron: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("OpenCV("), std::string::npos) << "the message alone: " << r.err;
    EXPECT_NE(r.err.find("heron: the data folder ../../testdata/DERAZI/dyntex337/ is not found from the working "
                         "directory " + tmp.path() + "; the programs run from build/bin\n"),
              std::string::npos)
        << r.err;
}
