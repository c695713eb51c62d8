// plover end to end on a small generated sequence: exit status, output tree, reuse of the
// stored model, and agreement of the label images with the generated ground truth.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/DescriptorVariants.h"
#include "support/EndedProcess.h"
#include "support/PngRead.h"
#include "support/ProgramRun.h"
#include "support/RunComparison.h"
#include "support/StoredMixtureFile.h"
#include "support/TempDir.h"
#include "support/ThreadCount.h"
#include "support/WorkingDir.h"
#include "bufferer/Bufferer.h"
#include "demos/plover/runMemory.h"
#include "demos/plover/videoChecks.h"
#include "dytex/DytexMix.h"
#include "dytex/VidSegm.h"
#include "platInd/platInd.h"
#include "demos/plover/runLock.h"
#include "video/MatVid.h"

namespace fs = std::filesystem;

namespace {

const int kVideos = 3, kFrames = 24, kRows = 32, kCols = 40;
// Seconds after which a run counts as hanging.
const int kTimeout = 300;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command in `dir`; returns its exit status, with standard output and error in
// out/err.
int runIn(const std::string& dir, const std::string& command, std::string* out = nullptr, std::string* err = nullptr) {
    const dttest::ProgramRun run = dttest::runProgram(dir, command);
    if (out)
        *out = run.out;
    if (err)
        *err = run.err;
    return run.status;
}

// A test-data tree: root/data holds the videos and their truth, the programs run in
// root/run/here (two levels below the root, as in the repository).
class PloverRun : public ::testing::Test {
protected:
    dttest::TempDir root;
    std::string work;

    void SetUp() override {
        work = root.file("run/here");
        fs::create_directories(work);
        std::string err;
        ASSERT_EQ(runIn(root.path(),
                        std::string(DTCORE_BIN_DIR) + "/dtgen plover data --videos " + std::to_string(kVideos) +
                            " --frames " + std::to_string(kFrames) + " --rows " + std::to_string(kRows) +
                            " --cols " + std::to_string(kCols) + " --seed 11",
                        nullptr, &err),
                  0)
            << err;
    }

    void writeParams(const std::string& extra, int totalvids = kVideos, int trainvidnum = 1) {
        std::ofstream params(work + "/params.cfg");
        params << "; small run\n"
               << "vidpath = ../../data/vid%d\n"
               << "trainvidnum = " << trainvidnum << "\n"
               << "totalvids = " << totalvids << "\n"
               << "savepath = ../../out/\n"
               << "savename = rslt\n"
               << extra;
    }

    // A run that waits (for input, or on a named pipe) ends after `kTimeout` with status 124.
    int plover(std::string* out = nullptr, std::string* err = nullptr, const std::string& args = "params.cfg") {
        return runIn(work, "timeout " + std::to_string(kTimeout) + " " + std::string(DTCORE_BIN_DIR) + "/plover " + args,
                     out, err);
    }

    // Learns the model of the default parameters without segmenting (train.dtm at `model`)
    // and returns it as stored; the parameters are then those of a whole run.
    DytexMix learnStoredModel(const std::string& model) {
        writeParams("", 0);
        std::string out, err;
        EXPECT_EQ(plover(&out, &err), 0) << err;
        DytexMix learned;
        Bufferer in(model, std::ios::in | std::ios::binary);
        in.read(learned);
        writeParams("");
        return learned;
    }

    std::string imageName(int video, int frame) const {
        char number[8];
        std::snprintf(number, sizeof(number), "%03d", frame);
        return "out/rslt/" + std::to_string(video) + "_segm/vid" + std::to_string(video) + "_segm_" + number + ".png";
    }
    std::string imagePath(int video, int frame) const { return root.file(imageName(video, frame)); }

    // Runs plover on params.cfg with a file size limit of 0 bytes, which makes the first write
    // of a byte fail as a full disk does ("File too large"); the signal that the limit would
    // send is ignored. The limit is plover's alone: its output goes through a pipe to the
    // files that hold it. Returns plover's exit status, with its output and errors in `output`.
    int ploverOnAFullDisk(std::string& output) {
        EXPECT_EQ(runIn(work,
                        "sh -c '((trap \"\" XFSZ; ulimit -f 0 && exec " + std::string(DTCORE_BIN_DIR) +
                            "/plover params.cfg); echo $? > status) 2>&1 | cat'",
                        &output),
                  0);
        return std::stoi(readAll(work + "/status"));
    }

    // The run stops at the first label image, naming it, and leaves none.
    void expectStopWhenTheDiskIsFull() {
        std::string output;
        EXPECT_EQ(ploverOnAFullDisk(output), 2) << output;
        EXPECT_NE(output.find("cannot write ../../" + imageName(0, 0) + "."), std::string::npos) << output;
        EXPECT_NE(output.find(".tmp: File too large"), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(imagePath(0, 0)));
        EXPECT_TRUE(dttest::filesEndingIn(dttest::filesUnder(root.file("out")), ".tmp").empty());
        EXPECT_FALSE(fs::exists(root.file("out/rslt/1_segm"))) << "the run went on";
    }

    // Runs plover in the background (its output in work/<name>.out and .err), ended after
    // `seconds`; returns its process.
    pid_t startPlover(const std::string& name, int seconds) {
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(work.c_str()) != 0) _exit(127);
            const std::string command = "exec timeout " + std::to_string(seconds) + " " + std::string(DTCORE_BIN_DIR) +
                                        "/plover params.cfg > " + name + ".out 2> " + name + ".err";
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    }
};

}  // namespace

TEST_F(PloverRun, SegmentsTheSequenceAndReusesTheStoredModel) {
    writeParams("");
    std::string out, err;
    ASSERT_EQ(runIn(work, "OPENCV_FOR_THREADS_NUM=1 " + std::string(DTCORE_BIN_DIR) + "/plover params.cfg", &out, &err),
              0)
        << out << err;
    const std::string oneThreadOut = out;
    EXPECT_NE(out.find("Training video size: 24 32 40"), std::string::npos) << out;
    // The overlay's colour tables are filled once, during the first video's segmentation.
    const size_t table = out.find("\n** building RGB tables **\n");
    ASSERT_NE(table, std::string::npos) << out;
    EXPECT_EQ(out.find("** building RGB tables **", table + 2), std::string::npos) << out;
    EXPECT_GT(table, out.find("Segmenting: "));
    EXPECT_EQ(out.find("segmentation time for cur video is: "), out.find("\n", table + 2) + 1) << out;
    const std::string model = root.file("out/rslt/train.dtm");
    ASSERT_TRUE(fs::exists(model));

    // Labels per video: grey 127 is label 1, 255 label 2. The generated truth has label 1
    // left of a vertical boundary and 2 right of it; pixels within `margin` columns of the
    // boundary are not judged (patches there hold both textures).
    const int margin = 6;
    std::array<std::array<long, 2>, 2> agree{};  // [truth - 1][predicted - 1], all videos
    std::array<std::array<long, 2>, 2> video0{};  // the same for every pixel of video 0
    long judged = 0;
    std::vector<std::string> firstRun;  // bytes of every image
    for (int v = 0; v < kVideos; v++) {
        const cv::Mat truth = MatVid::loaddat(root.file("data/vid" + std::to_string(v) + "_gt"), "t");
        int boundary = 0;
        while (boundary < kCols && truth.at<uchar>(0, 0, boundary) == 1)
            boundary++;
        EXPECT_EQ(std::distance(fs::directory_iterator(root.file("out/rslt/" + std::to_string(v) + "_segm")),
                                fs::directory_iterator{}),
                  kFrames);
        for (int f = 0; f < kFrames; f++) {
            const cv::Mat img = dttest::readGreyPng(imagePath(v, f));
            ASSERT_EQ(img.type(), CV_8UC1) << imagePath(v, f);
            ASSERT_EQ(img.rows, kRows);
            ASSERT_EQ(img.cols, kCols);
            firstRun.push_back(readAll(imagePath(v, f)));
            for (int y = 0; y < kRows; y++)
                for (int x = 0; x < kCols; x++) {
                    const int grey = img.at<uchar>(y, x);
                    ASSERT_TRUE(grey == 127 || grey == 255) << "unlabelled pixel in " << imagePath(v, f);
                    if (v == 0)
                        video0[truth.at<uchar>(f, y, x) - 1][grey == 127 ? 0 : 1]++;
                    if (std::abs(x - boundary) < margin)
                        continue;
                    agree[truth.at<uchar>(f, y, x) - 1][grey == 127 ? 0 : 1]++;
                    judged++;
                }
        }
    }
    // One labelling for the whole sequence, up to a swap of the two labels.
    const long same = agree[0][0] + agree[1][1], swapped = agree[0][1] + agree[1][0];
    EXPECT_GE(static_cast<double>(std::max(same, swapped)) / judged, 0.98)
        << "same " << same << " swapped " << swapped << " of " << judged;

    // The generator's scorer, used by demo.sh, agrees with this count on video 0.
    std::string score;
    ASSERT_EQ(runIn(root.path(), std::string(DTCORE_BIN_DIR) + "/dtgen match data/vid0_gt out/rslt/0_segm", &score), 0);
    const std::string head = "match with ground truth: ";
    ASSERT_EQ(score.rfind(head, 0), 0u) << score;
    const double pixels = double(kFrames) * kRows * kCols;
    const double best = std::max(video0[0][0] + video0[1][1], video0[0][1] + video0[1][0]) / pixels;
    EXPECT_NEAR(std::stod(score.substr(head.size())), 100.0 * best, 0.006) << score;

    // Second run: no learning, the stored model untouched, identical images.
    const std::string modelBytes = readAll(model);
    ASSERT_EQ(plover(&out, &err), 0) << err;
    EXPECT_EQ(out.find("Training video size"), std::string::npos);
    EXPECT_EQ(readAll(model), modelBytes);
    for (int v = 0; v < kVideos; v++)
        for (int f = 0; f < kFrames; f++)
            EXPECT_EQ(readAll(imagePath(v, f)), firstRun[v * kFrames + f]) << "video " << v << " frame " << f;

    // Learning and segmenting anew with four threads: the same model, images and lines.
    fs::remove_all(root.file("out/rslt"));
    ASSERT_EQ(runIn(work, "OPENCV_FOR_THREADS_NUM=4 " + std::string(DTCORE_BIN_DIR) + "/plover params.cfg", &out, &err),
              0)
        << err;
    EXPECT_EQ(dttest::maskTimes(out), dttest::maskTimes(oneThreadOut));
    EXPECT_EQ(readAll(model), modelBytes);
    for (int v = 0; v < kVideos; v++)
        for (int f = 0; f < kFrames; f++)
            EXPECT_EQ(readAll(imagePath(v, f)), firstRun[v * kFrames + f]) << "video " << v << " frame " << f;
}

// Every byte of every file written, and every line printed but the times, are the same on one
// thread and on four. The learning runs too (no stored model), with its extraction in blocks
// of windows and its EM over blocks of patches; the three videos are segmented as parallel
// units, each in units of temporal windows. With the variance test on, some patches are
// rejected in some windows only, and a shorter temporal step gives more windows and context.
TEST_F(PloverRun, OneThreadAndFourWriteTheSameFiles) {
    // Lines that report a duration are the only ones allowed to differ.
    auto withoutTimes = [](const std::string& text) {
        std::istringstream in(text);
        std::string line, kept;
        while (std::getline(in, line))
            if (line.find("ime") == std::string::npos) kept += line + "\n";
        return kept;
    };
    for (const std::string extra : {"", "bkvar = 500\nstepz2 = 2\n"}) {
        SCOPED_TRACE(extra);
        writeParams(extra);
        std::map<std::string, std::string> files[2];
        std::string lines[2];
        const char* threads[2] = {"1", "4"};
        for (int r = 0; r < 2; r++) {
            fs::remove_all(root.file("out"));
            std::string out, err;
            ASSERT_EQ(runIn(work, std::string("OPENCV_FOR_THREADS_NUM=") + threads[r] + " " + DTCORE_BIN_DIR +
                                      "/plover params.cfg",
                            &out, &err),
                      0)
                << out << err;
            lines[r] = withoutTimes(out);
            for (const auto& entry : fs::recursive_directory_iterator(root.file("out")))
                if (entry.is_regular_file())
                    files[r][fs::relative(entry.path(), root.file("out")).string()] = readAll(entry.path().string());
        }
        EXPECT_EQ(lines[0], lines[1]);
        // Several windows per video, and with the variance test some patches rejected.
        const size_t found = std::count(lines[0].begin(), lines[0].end(), '/');
        EXPECT_GE(found, static_cast<size_t>(kVideos * (extra.empty() ? 5 : 10))) << lines[0];
        if (!extra.empty()) {
            // 5 windows of 7 x 9 patches in learning; windows with none and some patches kept.
            EXPECT_EQ(lines[0].find("Found Patches: 315\n"), std::string::npos) << "nothing rejected in learning";
            EXPECT_NE(lines[0].find("Found Patches 0/63\n"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("Found Patches 28/63\n"), std::string::npos) << lines[0];
        }
        EXPECT_GE(files[0].size(), static_cast<size_t>(kVideos * kFrames + 1));
        ASSERT_EQ(files[0].size(), files[1].size());
        for (const auto& [name, bytes] : files[0]) {
            ASSERT_TRUE(files[1].count(name)) << name;
            EXPECT_TRUE(bytes == files[1][name]) << name << " differs";
        }
    }
}

TEST_F(PloverRun, FailuresEndWithAMessageAndNonZeroStatus) {
    std::string out, err;
    // Parameter file errors: status 1, message on standard output.
    std::ofstream(work + "/bad.cfg") << "K=2\nK=3\n";
    EXPECT_EQ(plover(&out, &err, "bad.cfg"), 1);
    EXPECT_EQ(out, "CFG: Can only have unique key names! bad.cfg, line 2: K is given again (first on line 1)\n");
    EXPECT_FALSE(fs::exists(root.file("out"))) << "folders made before the parameters were checked";
    // A folder named as the parameter file is no file of defaults.
    fs::create_directory(work + "/dir.cfg");
    EXPECT_EQ(plover(&out, &err, "dir.cfg"), 1);
    EXPECT_EQ(out, "CFG: File dir.cfg couldn't be found!\n");
    EXPECT_FALSE(fs::exists(root.file("out"))) << "the defaults ran";

    // A missing training video: an error naming it, and no model written.
    writeParams("", kVideos, 7);
    EXPECT_NE(plover(&out, &err), 0);
    EXPECT_NE(err.find("vid7"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(root.file("out/rslt/train.dtm")));

    // Run from another folder, the default paths lead nowhere: say where the programs run.
    EXPECT_EQ(plover(&out, &err, ""), 2);
    EXPECT_NE(err.find("cannot find video ../../testdata/"), std::string::npos) << err;
    EXPECT_NE(err.find("the programs run from build/bin"), std::string::npos) << err;

    // No patch survives the variance test: nothing to learn from, no model written.
    writeParams("bkvar = 1e9\n");
    EXPECT_NE(plover(&out, &err), 0);
    EXPECT_NE(err.find("no patches"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(root.file("out/rslt/train.dtm")));

    // Learning that fails inside EM names the video and the regularisation value, which the
    // user can change: without regularisation (reg = 0) a still video has no finite likelihood.
    MatVid::savedat(root.file("data/still1"), MatVid::create(kFrames, kRows, kCols, CV_8UC1).setTo(100), "unsigned_1",
                    "", "");
    std::ofstream(work + "/still.cfg") << "vidpath = ../../data/still%d\ntotalvids = 0\nsavepath = ../../out/\nreg = 0\n";
    EXPECT_EQ(plover(&out, &err, "still.cfg"), 2);
    EXPECT_EQ(err.rfind("plover: learning from the patches of ../../data/still1 with reg = 0: ", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(root.file("out/rslt/train.dtm")));

    // A stored model that does not fit the parameters is not used.
    writeParams("", 1);
    ASSERT_EQ(plover(&out, &err), 0) << err;
    writeParams("K = 3\n", 1);
    EXPECT_NE(plover(&out, &err), 0);
    EXPECT_NE(err.find("remove it"), std::string::npos) << err;

    // So is a damaged one.
    std::ofstream(root.file("out/rslt/train.dtm"), std::ios::trunc) << "x";
    writeParams("", 1);
    EXPECT_NE(plover(&out, &err), 0);
    EXPECT_NE(err.find("remove it"), std::string::npos) << err;
}

// Every parameter value that would overflow or fail inside the library, and every video
// that does not fit, is reported before anything is made or learned.
TEST_F(PloverRun, BadValuesStopBeforeAnyWork) {
    // A fourth video of 3 frames; and a sequence "odd" whose second video has other frames.
    MatVid::savedat(root.file("data/vid3"), MatVid::create(3, kRows, kCols, CV_8UC1).setTo(7), "unsigned_1", "", "");
    fs::create_directory_symlink("vid0", root.file("data/odd0"));
    MatVid::savedat(root.file("data/odd1"), MatVid::create(kFrames, 16, kCols, CV_8UC1).setTo(7), "unsigned_1", "",
                    "");
    // Sequences whose third video has a data file one byte short, a named pipe for its data
    // and a named pipe for its descriptor; a pipe that nothing writes would hold a reader
    // forever.
    for (int v = 0; v < kVideos; v++)
        fs::create_directory_symlink("vid" + std::to_string(v), root.file("data/seq" + std::to_string(v)));
    for (const std::string name : {"short", "pipe", "fifo"}) {
        fs::create_directory_symlink("vid0", root.file("data/" + name + "0"));
        fs::create_directory_symlink("vid1", root.file("data/" + name + "1"));
        fs::copy(root.file("data/vid2"), root.file("data/" + name + "2"));
    }
    fs::resize_file(root.file("data/short2/data"), fs::file_size(root.file("data/short2/data")) - 1);
    for (const std::string file : {"data/pipe2/data", "data/fifo2/descriptor"}) {
        fs::remove(root.file(file));
        ASSERT_EQ(mkfifo(root.file(file).c_str(), 0600), 0);
    }

    // Each value is refused because the run cannot go through with it: `fault` says what the
    // run does without the refusal (a crash: an assertion or error inside the library).
    struct Case {
        std::string params;  // lines added to the parameter file
        int status;          // 1: a "CFG: " message on standard output; 2: an error on standard error
        std::string message;
        std::string fault;
    };
    const std::string crash = "crash: ", hang = "hang: ", wrong = "silent wrong result: ";
    const std::string afterLearning = ", after the model is learned";
    const std::string longName = "../../data/vid" + std::string(254, '0') + "1";
    const std::vector<Case> cases = {
        {"winxy = 46341\n", 1, "CFG: winxy = 46341 is outside 1 to 46340 (patch width and height in pixels)\n",
         crash + "winxy x winxy overflows an int"},
        {"winxy = 33\n", 1, "CFG: winxy = 33 is larger than the 32 x 40 frames of ../../data/vid1\n",
         crash + "frames smaller than the patch window"},
        {"winz = -1\n", 1, "CFG: winz = -1 is outside 1 to 2147483647", crash + "assertion win.z > 0"},
        {"winz = 1\nstepz = 1\n", 1, "CFG: winz = 1 is outside 2 to 2147483647",
         crash + "EM needs at least 2 frames"},
        {"stepxy = 0\n", 1, "CFG: stepxy = 0 is outside 1 to 2147483647", crash + "assertion step.x > 0"},
        {"stepz = 6\n", 1, "CFG: stepz = 6 is outside 1 to 5", crash + "the extraction fails on a step beyond its window"},
        {"ntype = 7\n", 1, "CFG: ntype = 7 is outside 0 to 2", crash + "\"bad option\""},
        {"bkvar = 1\nbkvarf = 3\n", 1, "CFG: bkvarf = 3 is outside 0 to 2", crash + "assertion on a frame range"},
        {"K = 256\n", 1, "CFG: K = 256 is outside 1 to 255", crash + "assertion K <= 255"},
        {"n = 26\n", 1, "CFG: n = 26 is outside 1 to 25", crash + "a state larger than the patches span"},
        {"n = 0\n", 1, "CFG: n = 0 is outside 1 to 25", crash + "\"invalid n\""},
        {"reg = -5\n", 1, "CFG: reg = -5 is negative", crash + "\"invalid regval\""},
        {"nfrm = -1\n", 1, "CFG: nfrm = -1 is outside 0 to 2147483647", crash + "assertion on a frame range"},
        {"nfrm = 25\n", 1, "CFG: nfrm = 25 is more than the 24 frames of the training video ../../data/vid1\n",
         crash + "assertion on a frame range"},
        {"stepxy2 = 0\n", 1, "CFG: stepxy2 = 0 is outside 1 to 2147483647",
         crash + "assertion step.x > 0" + afterLearning},
        {"stepz2 = 6\n", 1, "CFG: stepz2 = 6 is outside 1 to 5",
         crash + "the extraction fails on a step beyond its window" + afterLearning},
        {"totalvids = 4\nstepz2 = 1\n", 1,
         "CFG: winz = 5 and stepz2 = 1 make each video lend 4 frames to its neighbours, but ../../data/vid3 has 3 "
         "frames\n",
         crash + "assertion on the context's frame range, after two videos' images"},
        {"winz = 2147483647\n", 1,
         "CFG: winz = 2147483647 is more than the 24 frames of the training video ../../data/vid1, which cannot "
         "hold one window\n",
         crash + "no patches to learn from"},
        {"nfrm = 4\n", 1,
         "CFG: winz = 5 is more than the 4 training frames (nfrm) of ../../data/vid1, which cannot hold one "
         "window\n",
         crash + "no patches to learn from"},
        // The last video is shorter than one window, even with its context frame.
        {"totalvids = 4\n", 1,
         "CFG: winz = 5 is more than the 4 frames segmented for ../../data/vid3 (its 3 and 1 lent by its "
         "neighbours), which cannot hold one window\n",
         wrong + "no patch is labelled, its 3 images are black"},
        // Videos to segment whose files cannot be read as announced.
        {"vidpath = ../../data/short%d\n", 2, "data file ../../data/short2/data is shorter than its descriptor",
         crash + "the load fails" + afterLearning},
        {"vidpath = ../../data/pipe%d\n", 2, "../../data/pipe2/data is not a regular file (a named pipe",
         hang + "reading a pipe that nothing writes"},
        {"vidpath = ../../data/fifo%d\n", 2, "../../data/fifo2/descriptor is not a regular file (a named pipe",
         hang + "reading a pipe that nothing writes"},
        {"vidpath = ../../data/odd%d\n", 2, "video ../../data/odd1 differs from the first video of the sequence",
         crash + "context frames of another size" + afterLearning},
        {"vidpath = ../../data/seq%d\ntotalvids = 2147483647\n", 2,
         "cannot find video ../../data/seq3 (no file ../../data/seq3/descriptor)",
         crash + "the video is not there" + afterLearning},
        {"trainvidnum = -1\n", 2, "cannot find video ../../data/vid-1", crash + "the video is not there"},
        // A NUL byte ends the text where the system reads it: a savename that makes the folder
        // "c_nul", a key that is no key.
        {std::string("savename = c_nul\0../../evil\n", 28), 1,
         "CFG: Bad format for line: 5 of params.cfg (it holds a NUL byte)", wrong + "the folder c_nul is made"},
        {std::string("K\0= 3\n", 6), 1, "CFG: Bad format for line: 6 of params.cfg (it holds a NUL byte)",
         wrong + "K stays 2"},
        // A name longer than a file name may be: the system's reason, not a missing file.
        {"vidpath = ../../data/vid%0255d\n", 2,
         "cannot find video " + longName + " (" + longName + "/descriptor: File name too long)\n",
         wrong + "reported as no file " + longName + "/descriptor"},
        {"savepath = ../../missing/deeper/\n", 2,
         "cannot make or write the output folder ../../missing/deeper/rslt (cannot make ../../missing/deeper/: No "
         "such file or directory)",
         crash + "the model cannot be stored" + afterLearning},
        // Not even root may make a folder in /sys: the cause is that refusal, not the missing
        // folder that the write then meets.
        {"savepath = /sys/dtcore-savepath/\n", 2,
         "cannot make or write the output folder /sys/dtcore-savepath/rslt (cannot make /sys/dtcore-savepath/: ",
         crash + "the model cannot be stored" + afterLearning},
    };
    for (const Case& c : cases) {
        // Keys are unique: a case's own line replaces the usual one.
        std::ofstream params(work + "/params.cfg");
        for (const std::string line : {"vidpath = ../../data/vid%d", "trainvidnum = 1", "totalvids = 3",
                                       "savepath = ../../out/", "savename = rslt"})
            if (("\n" + c.params).find("\n" + line.substr(0, line.find(' ')) + " =") == std::string::npos)
                params << line << "\n";
        params << c.params;
        params.close();
        SCOPED_TRACE(c.params + "(refused, else " + c.fault + ")");
        std::string out, err;
        EXPECT_EQ(plover(&out, &err), c.status) << c.params << out << err;
        EXPECT_NE((c.status == 1 ? out : err).find(c.message), std::string::npos) << c.params << out << err;
        EXPECT_EQ(out.find("Training video size"), std::string::npos) << c.params << "learning started";
        EXPECT_FALSE(fs::exists(root.file("out"))) << c.params << "folders made";
        EXPECT_FALSE(fs::exists(root.file("missing"))) << c.params << "folders made";
    }
}

// Values that the segmentation gives a result run to the end. A pattern without a
// conversion names one video for every index; a short video is segmented with the frames
// its neighbours lend it; vote windows and steps beyond the frames give exactly the images of
// the nearest value that stays within them: the whole axis, the voxel's own label, a single
// patch position.
TEST_F(PloverRun, ValuesWithADefinedResultRunToTheEnd) {
    // "mid": the first four frames of vid1 between vid0 and vid2. With winz 5 and stepz2 4 it
    // is segmented as 1 + 4 + 1 frames: one temporal window, one image.
    fs::create_directory_symlink("vid0", root.file("data/mid0"));
    fs::create_directory_symlink("vid2", root.file("data/mid2"));
    const cv::Mat vid1 = MatVid::loaddat(root.file("data/vid1"), "t");
    MatVid::savedat(root.file("data/mid1"), MatVid::subvid(vid1, cv::Range(0, 4), cv::Range::all(), cv::Range::all()),
                    "unsigned_1", "", "");

    // The run folder after a run: what each image folder holds, and its images.
    const auto runFolder = [&](std::map<std::string, int>& counts) {
        std::map<std::string, std::string> images;
        for (const auto& entry : fs::directory_iterator(root.file("out/rslt"))) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_directory()) {
                EXPECT_TRUE(name == "train.dtm" || name == ".plover.lock") << name;
                continue;
            }
            for (const auto& [file, bytes] : dttest::filesUnder(entry.path().string())) {
                counts[name]++;
                images[name + "/" + file] = bytes;
            }
        }
        return images;
    };
    const auto params = [&](const std::string& extra) {
        std::ofstream(work + "/params.cfg") << "savepath = ../../out/\nsavename = rslt\n" << extra;
    };
    const std::map<std::string, int> sequence = {{"0_segm", kFrames}, {"1_segm", kFrames}, {"2_segm", kFrames}};
    struct Case {
        std::string params;  // besides trainvidnum, savepath and savename
        std::string same;    // parameters that give the very same images ("": none to compare)
        std::map<std::string, int> images;  // images per folder
    };
    const std::string seq = "vidpath = ../../data/vid%d\ntrainvidnum = 1\ntotalvids = 3\n";
    const std::vector<Case> cases = {
        {"vidpath = ../../data/vid1\ntotalvids = 2\n", "", {{"0_segm", kFrames}, {"1_segm", kFrames}}},
        {"vidpath = ../../data/mid%d\ntrainvidnum = 0\ntotalvids = 3\n", "",
         {{"0_segm", kFrames}, {"1_segm", 1}, {"2_segm", kFrames}}},
        // The volumes are at most 26 frames of 32 x 40: a box of 51 frames or 79 pixels spans
        // them whole.
        // The lowest count segments nothing, as any count below 1 does.
        {"vidpath = ../../data/vid%d\ntrainvidnum = 1\ntotalvids = -2147483648\n",
         "vidpath = ../../data/vid%d\ntrainvidnum = 1\ntotalvids = -1\n", {}},
        {seq + "filtz = 2147483647\n", seq + "filtz = 51\n", sequence},
        {seq + "filtz = -7\n", seq + "filtz = 0\n", sequence},
        {seq + "filtxy = 2147483647\n", seq + "filtxy = 79\n", sequence},
        {seq + "filtxy = -1\n", seq + "filtxy = 0\n", sequence},
        {seq + "stepxy2 = 2147483647\n", seq + "stepxy2 = 40\n", sequence},
        // Learning from one patch position per window.
        {seq + "stepxy = 2147483647\n", seq + "stepxy = 40\n", sequence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        std::map<std::string, std::string> got;
        for (const std::string& run : {c.params, c.same}) {
            if (run.empty()) continue;
            fs::remove_all(root.file("out/rslt"));
            params(run);
            std::string out, err;
            const int status = plover(&out, &err);
            EXPECT_EQ(status, 0) << run << out << err;
            if (status != 0)
                break;
            std::map<std::string, int> counts;
            const std::map<std::string, std::string> images = runFolder(counts);
            EXPECT_EQ(counts, c.images) << run;
            if (counts["1_segm"] == 1) {
                EXPECT_EQ(images.count("1_segm/vid1_segm_000.png"), 1u);
            }
            if (got.empty()) {
                got = images;
            } else {
                dttest::expectSameFiles(images, got);
            }
        }
    }
}

// A pattern without a conversion and the largest count: the same video segmented again and
// again, nothing held per video, until a write fails, which stops the run as it stops any
// run: here at the first image of video 3, whose temporary file name a folder holds. That
// file is named for the process, whose id the shell knows: $$ is the id of the shell, which
// exec hands on to plover.
TEST_F(PloverRun, HugeCountOfOneVideoRunsUntilAWriteFails) {
    std::ofstream(work + "/params.cfg") << "vidpath = ../../data/vid1\ntrainvidnum = 1\ntotalvids = 2147483647\n"
                                        << "savepath = ../../out/\nsavename = rslt\n";
    const std::string image = "../../" + imageName(3, 0);
    fs::create_directories(fs::path(imagePath(3, 0)).parent_path());
    std::string out, err;
    EXPECT_EQ(runIn(work,
                    "sh -c 'mkdir -p " + image + ".$$.tmp/in-the-way && exec " + std::string(DTCORE_BIN_DIR) +
                        "/plover params.cfg'",
                    &out, &err),
              2)
        << err;
    EXPECT_NE(err.find("cannot open " + image + "."), std::string::npos) << err;
    EXPECT_NE(err.find(".tmp for writing: File exists"), std::string::npos) << err;
    for (int v = 0; v < 3; v++)
        EXPECT_EQ(dttest::filesUnder(root.file("out/rslt/" + std::to_string(v) + "_segm")).size(),
                  static_cast<size_t>(kFrames))
            << v;
    EXPECT_FALSE(fs::exists(imagePath(3, 0)));
    EXPECT_FALSE(fs::exists(root.file("out/rslt/4_segm"))) << "the run went on";
}

// A stored model is used only when it is a model of the patches and labels asked for.
TEST_F(PloverRun, StoredModelThatDoesNotFitIsRefused) {
    writeParams("", 0);
    std::string out, err;
    ASSERT_EQ(plover(&out, &err), 0) << err;
    const std::string model = root.file("out/rslt/train.dtm");
    const std::string modelBytes = readAll(model);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"K = 3\n", "it has 2 components, expected 3"},
        {"n = 3\n", "its state size n is 2, expected 3"},
        {"winxy = 7\n", "its observation size m is 25, expected 49"},
        {"ntype = 0\n", "its mean mode is ZERO_YMEAN, expected NONZERO_YMEAN"},
    };
    for (const auto& c : cases) {
        writeParams(c.first);
        EXPECT_EQ(plover(&out, &err), 2) << c.first;
        EXPECT_NE(err.find("stored mixture ../../out/rslt/train.dtm was made with other settings: " + c.second +
                           "; remove it so that the next run makes it anew"),
                  std::string::npos)
            << c.first << err;
        EXPECT_EQ(out.find("Segmenting"), std::string::npos) << c.first;
        EXPECT_EQ(readAll(model), modelBytes);
    }

    // Options that fit but matrices of other sizes: refused before any filter indexes them.
    DytexMix dtm;
    {
        Bufferer in(model, std::ios::in | std::ios::binary);
        in.read(dtm);
    }
    dtm.dt[1].C = cv::Mat::zeros(25, 3, CV_64F);
    {
        Bufferer outFile(model, std::ios::out | std::ios::binary);
        outFile.write(dtm);
        outFile.close();
    }
    writeParams("");
    EXPECT_EQ(plover(&out, &err), 2);
    EXPECT_NE(err.find("component 2's observation matrix C is 25 x 3, expected 25 x 2"), std::string::npos) << err;
}

// A stored model of the right shape with values no learning gives stops the run before any
// image is written, naming the file, the component and the matrix, and how to get past it.
TEST_F(PloverRun, StoredModelWithBadValuesIsRefusedBeforeAnyImage) {
    const std::string model = root.file("out/rslt/train.dtm");
    const DytexMix learned = learnStoredModel(model);
    ASSERT_FALSE(HasFailure());
    std::string out, err;
    for (const dttest::ModelDamage& d : dttest::modelDamages()) {
        SCOPED_TRACE(d.what);
        DytexMix damaged = learned;
        for (Dytex& c : damaged.dt) c = deepCopy(c);
        d.damage(damaged);
        dttest::writeMixtureFile(model, damaged);
        EXPECT_EQ(plover(&out, &err), 2);
        EXPECT_NE(err.find("plover: " + d.fault + " (file ../../out/rslt/train.dtm): not a readable stored mixture; "
                           "remove it so that the next run makes it anew"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(fs::exists(root.file("out/rslt/0_segm"))) << "images made from it";
    }

    // With the learned model back, a run whose standard output cannot be written fails.
    dttest::writeMixtureFile(model, learned);
    const dttest::ProgramRun full =
        dttest::runProgram(work, "{ " + std::string(DTCORE_BIN_DIR) + "/plover params.cfg > /dev/full; }");
    EXPECT_EQ(full.status, 2);
    EXPECT_NE(full.err.find("plover: standard output could not be written"), std::string::npos) << full.err;
}

// A stored model whose finite values carry the filters past the double range would label
// every pixel of every video by a NaN or an infinity: the run stops before any image, naming
// the file and the component. A component whose exact log-likelihoods are -inf (R = 0, a
// singular innovation covariance) is kept and labels no pixel.
TEST_F(PloverRun, StoredModelThatCannotScorePatchesIsRefusedBeforeAnyImage) {
    const std::string model = root.file("out/rslt/train.dtm");
    const DytexMix learned = learnStoredModel(model);
    ASSERT_EQ(learned.dt.size(), 2u);
    std::string out, err;
    for (const dttest::RangeDamage& d : dttest::rangeDamages()) {
        SCOPED_TRACE(d.what);
        fs::remove_all(root.file("out/rslt/0_segm"));
        DytexMix damaged = learned;
        for (Dytex& c : damaged.dt) c = deepCopy(c);
        d.damage(damaged);
        dttest::writeMixtureFile(model, damaged);
        const int status = plover(&out, &err);
        if (d.loses) {
            ASSERT_EQ(status, 0) << err;
            // Label 2 is grey level 255: no pixel of any frame of any video.
            for (int v = 0; v < kVideos; v++)
                for (int f = 0; f < kFrames; f++) {
                    const cv::Mat img = dttest::readGreyPng(imagePath(v, f));
                    ASSERT_FALSE(img.empty()) << imagePath(v, f);
                    EXPECT_EQ(cv::countNonZero(img == 255), 0) << imagePath(v, f);
                }
            continue;
        }
        EXPECT_EQ(status, 2);
        EXPECT_NE(err.find("plover: stored mixture ../../out/rslt/train.dtm cannot score sequences: " +
                           dttest::rangeFault(5)),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("; remove it so that the next run makes it anew"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(root.file("out/rslt/0_segm"))) << "images made from it";
    }
}

// Whoever can write in the run folder can put anything under the name of the stored model.
// The run opens only a regular file, and never through a link: anything else stops it at
// once, named, with nothing learned in its place (a named pipe would make the open wait for
// a writer that never comes).
TEST_F(PloverRun, StoredModelThatIsNoRegularFileStopsTheRun) {
    const std::string model = root.file("out/rslt/train.dtm");
    std::ofstream(root.file("model.dtm")) << "a file of another user's";
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a named pipe, a socket or a device", [&] { ASSERT_EQ(mkfifo(model.c_str(), 0600), 0); }},
        {"a symbolic link", [&] { fs::create_symlink(root.file("model.dtm"), model); }},
        {"a folder", [&] { fs::create_directory(model); }},
    };
    writeParams("", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root.file("out"));
        fs::create_directories(root.file("out/rslt"));
        c.make();
        std::string out, err;
        EXPECT_EQ(plover(&out, &err), 2);
        EXPECT_EQ(err, "plover: ../../out/rslt/train.dtm is " + std::string(c.what) + ", not a regular file\n");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root.file("out/rslt"))) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"train.dtm"}) << "learned in its place";
    }
    EXPECT_EQ(readAll(root.file("model.dtm")), "a file of another user's");
}

// The stored model is read from the descriptor that opened it: swapped for a named pipe
// while its open is held (a permission event of the file's, which only a privileged user can
// watch for), it is read as it was when opened, and the run does not wait on the pipe.
TEST_F(PloverRun, StoredModelSwappedOnceOpenIsReadAsOpened) {
    const std::string model = root.file("out/rslt/train.dtm");
    learnStoredModel(model);
    ASSERT_FALSE(HasFailure());
    writeParams("", 0);
    ASSERT_EQ(mkfifo(root.file("out/pipe").c_str(), 0600), 0);
    // Closing the watch lets every open it holds go on, whatever the test found.
    const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (watch < 0 || fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, model.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        if (watch >= 0) close(watch);
        GTEST_SKIP() << "opens cannot be held here: " << why;
    }
    const pid_t run = startPlover("swapped", 60);

    // The first open of the model is held until the pipe has its name.
    pollfd ready = {watch, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 60000), 1) << "the model was not opened";
    fanotify_event_metadata event;
    if ((ready.revents & POLLIN) && read(watch, &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event))) {
        EXPECT_EQ(std::rename(root.file("out/pipe").c_str(), model.c_str()), 0) << std::strerror(errno);
        const fanotify_response allow = {event.fd, FAN_ALLOW};
        EXPECT_EQ(write(watch, &allow, sizeof(allow)), static_cast<ssize_t>(sizeof(allow)));
        close(event.fd);
    }
    close(watch);
    EXPECT_TRUE(fs::is_fifo(model)) << "not swapped";

    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "124: it waited on the pipe\n" << readAll(work + "/swapped.err");
}

// A full disk while the label images are written stops the run with the image named; no
// image is left half written.
TEST_F(PloverRun, FullDiskStopsTheRun) {
    learnStoredModel(root.file("out/rslt/train.dtm"));
    ASSERT_FALSE(HasFailure());
    expectStopWhenTheDiskIsFull();
}

// Two runs on one run folder would leave images and a model from both: while one run holds
// the folder, another stops at once, naming it, and changes nothing there.
TEST_F(PloverRun, SecondRunOnTheFolderStopsAtOnce) {
    writeParams("", 1);
    std::string out, err;
    ASSERT_EQ(plover(&out, &err), 0) << err;

    // The test holds the lock on the folder as a running plover would. No file in the folder
    // frees it when deleted: a lock file of earlier versions is gone here. Nor does a run
    // that does not hold the folder remove what an ended run left in it.
    const int held = open(root.file("out/rslt").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    fs::remove(root.file("out/rslt/.plover.lock"));
    std::ofstream(root.file("out/rslt/train.dtm." + std::to_string(dttest::endedProcessId()) + ".tmp")) << "x";
    const std::map<std::string, std::string> before = dttest::filesUnder(root.file("out"));
    writeParams("K = 3\n");  // another model: it must not be learned, stored or used
    EXPECT_EQ(plover(&out, &err), 2);
    EXPECT_NE(err.find("the output folder ../../out/rslt is in use by another plover run; wait for that run to end"),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find("Segmenting"), std::string::npos) << out;
    dttest::expectSameFiles(dttest::filesUnder(root.file("out")), before);
    close(held);

    // Once the folder is free, the same run goes ahead, and leaves only its model and images.
    writeParams("", 1);
    EXPECT_EQ(plover(&out, &err), 0) << err;
    EXPECT_EQ(dttest::filesUnder(root.file("out")).size(), static_cast<size_t>(kFrames + 1));

    // Two runs started together on a fresh folder: whatever the order, the folder ends with
    // the images of one of them only, with no temporary file left. The runs differ in the
    // videos they segment, so the image folders tell which run wrote them.
    fs::remove_all(root.file("out"));
    writeParams("", 1);
    std::ofstream(work + "/three.cfg") << "vidpath = ../../data/vid%d\ntrainvidnum = 1\ntotalvids = 3\n"
                                       << "savepath = ../../out/\nsavename = rslt\n";
    const std::string bin = std::string(DTCORE_BIN_DIR) + "/plover ";
    ASSERT_EQ(runIn(work, "( (" + bin + "params.cfg > one.out 2>&1; echo $? > one.rc) & (" + bin +
                              "three.cfg > three.out 2>&1; echo $? > three.rc) & wait )"),
              0);
    const int one = std::stoi(readAll(work + "/one.rc")), three = std::stoi(readAll(work + "/three.rc"));
    EXPECT_TRUE(one == 0 || three == 0) << readAll(work + "/one.out") << readAll(work + "/three.out");
    const std::map<std::string, std::string> files = dttest::filesUnder(root.file("out"));
    EXPECT_TRUE(dttest::filesEndingIn(files, ".tmp").empty());
    const size_t images = files.size() - 1;  // all but train.dtm
    if (one == 0 && three == 0) {
        // One ran after the other: the later one rewrote what the earlier wrote.
        EXPECT_EQ(images, static_cast<size_t>(kVideos * kFrames));
    } else {
        const std::string& loser = readAll(work + (one == 0 ? "/three.out" : "/one.out"));
        EXPECT_NE(loser.find("is in use by another plover run"), std::string::npos) << loser;
        EXPECT_EQ(images, static_cast<size_t>((one == 0 ? 1 : kVideos) * kFrames));
    }
}

// A killed run leaves the temporary files it was writing, named after its process. The next
// run on the folder removes those, and only those: it leaves what a run that was never
// interrupted leaves, and every file of a user's, however like a temporary its name is.
TEST_F(PloverRun, NextRunRemovesTheTemporariesOfKilledRuns) {
    writeParams("", 2);
    std::string out, err;
    ASSERT_EQ(plover(&out, &err), 0) << err;
    std::map<std::string, std::string> expected = dttest::filesUnder(root.file("out"));

    const std::string ended = std::to_string(dttest::endedProcessId());
    const std::string earlier = std::to_string(dttest::endedProcessId());
    // The image folders of an earlier run on a longer sequence are kept, not their temporaries.
    fs::create_directories(root.file("out/rslt/12_segm"));
    fs::create_directories(root.file("out/rslt/00_segm"));
    fs::create_directories(root.file("out/rslt/0_segm/deeper"));
    const std::vector<std::string> left = {
        "rslt/train.dtm." + ended + ".tmp",
        "rslt/.plover-write-test." + ended,
        "rslt/.plover-write-test." + earlier + ".tmp",
        "rslt/0_segm/vid0_segm_005.png." + ended + ".tmp",
        "rslt/0_segm/vid0_segm_005.png." + earlier + ".tmp",
        "rslt/1_segm/vid1_segm_023.png." + ended + ".tmp",
        "rslt/12_segm/vid12_segm_1000.png." + ended + ".tmp",
    };
    const std::vector<std::string> kept = {
        // Files of a process that runs (process 1 runs as long as the system does).
        "rslt/train.dtm.1.tmp",
        "rslt/0_segm/vid0_segm_005.png.1.tmp",
        // Names this program never writes.
        "rslt/train.dtm.tmp",
        "rslt/train.dtm." + ended + ".tmp.bak",
        "rslt/train.dtm.0" + ended + ".tmp",
        "rslt/train.dtm.x" + ended + ".tmp",
        "rslt/notes." + ended + ".tmp",
        "rslt/.plover-write-test.",
        "rslt/.plover-write-test." + ended + ".bak",
        "rslt/vid0_segm_005.png." + ended + ".tmp",
        "rslt/0_segm/vid1_segm_005.png." + ended + ".tmp",
        "rslt/0_segm/vid0_segm_05.png." + ended + ".tmp",
        "rslt/0_segm/vid0_segm_0005.png." + ended + ".tmp",
        "rslt/0_segm/vid0_segm_005.jpg." + ended + ".tmp",
        "rslt/0_segm/vid0_segm_005.png." + ended,
        "rslt/0_segm/deeper/vid0_segm_005.png." + ended + ".tmp",
        "rslt/00_segm/vid00_segm_005.png." + ended + ".tmp",
        // Outside the run folder.
        "train.dtm." + ended + ".tmp",
    };
    for (const std::string& name : left) std::ofstream(root.file("out/" + name)) << "half";
    for (const std::string& name : kept) {
        std::ofstream(root.file("out/" + name)) << "mine";
        expected[name] = "mine";
    }
    // Only regular files are taken for temporaries.
    fs::create_directory(root.file("out/rslt/1_segm/vid1_segm_010.png." + ended + ".tmp"));
    fs::create_symlink("nowhere", root.file("out/rslt/1_segm/vid1_segm_011.png." + ended + ".tmp"));

    ASSERT_EQ(plover(&out, &err), 0) << err;
    dttest::expectSameFiles(dttest::filesUnder(root.file("out")), expected);
    EXPECT_TRUE(fs::is_directory(root.file("out/rslt/1_segm/vid1_segm_010.png." + ended + ".tmp")));
    EXPECT_TRUE(fs::is_symlink(root.file("out/rslt/1_segm/vid1_segm_011.png." + ended + ".tmp")));
}

// Standard input left open by a pipeline with nobody to answer: a parameter error ends the
// program at once, with its message and status.
// Descriptors that the reader reads as the same volume (a repeated key whose later line says
// the same, a frame count followed by letters or in hexadecimal, a second dimensions line,
// the dimensions on two lines, little-endian order spelt otherwise) give the same model and
// images as the clean ones. The videos are stored as 8-byte data, whose byte order counts.
TEST_F(PloverRun, DescriptorsReadAsTheSameVolumeSegmentTheSame) {
    for (int v = 0; v < kVideos; v++) {
        const std::string video = root.file("data/vid" + std::to_string(v));
        MatVid::savedat(video, MatVid::loaddat(video, ""), "double", "", "");
    }
    writeParams("");
    std::string out, err;
    ASSERT_EQ(plover(&out, &err), 0) << err;
    const auto expected = dttest::filesUnder(root.file("out"));
    // The training video, also segmented.
    const std::string descriptor = root.file("data/vid1/descriptor");
    const std::string clean = readAll(descriptor);
    for (const auto& [what, text] : dttest::sameVolumeDescriptors(clean)) {
        SCOPED_TRACE(what);
        std::ofstream(descriptor, std::ios::binary | std::ios::trunc) << text;
        fs::remove_all(root.file("out"));
        if (plover(&out, &err) != 0) {
            ADD_FAILURE() << "refused: " << err;
            continue;
        }
        dttest::expectSameFiles(dttest::filesUnder(root.file("out")), expected);
    }
}

// Inputs read otherwise than they were written once ran silently: a byte-order mark that hid
// the first key, a sparse video larger than memory that failed only when its memory was
// mapped. Each now stops the run before any work, naming the key or the video, and so do a
// frame count without a number and a later frame count beyond the data.
TEST_F(PloverRun, InputsAreReadAsWrittenOrRefused) {
    const std::string descriptor = root.file("data/odd2/descriptor");
    const std::string saved = readAll(root.file("data/vid2/descriptor"));
    const auto withFrames = [&](const std::string& lines) {
        std::string text = saved;
        const size_t at = text.find("(_data_sets ");
        text.replace(at, text.find('\n', at) + 1 - at, lines);
        std::ofstream(descriptor, std::ios::binary) << text;
    };
    const double frameBytes = kRows * kCols;
    const long long hugeFrames = static_cast<long long>(PlatInd::physicalMemory() / frameBytes) + 1;
    const std::string run = "vidpath = ../../data/odd%d\ntrainvidnum = 1\ntotalvids = 3\nsavepath = ../../out/\n";
    const struct {
        const char* what;
        std::string params;
        std::function<void()> edit;
        int status;  // 1: a "CFG: " message on standard output; 2: an error on standard error
        std::string message;
    } cases[] = {
        {"a byte-order mark before the first key", "\xEF\xBB\xBFK = 0\n" + run, [] {}, 1,
         "CFG: K = 0 is outside 1 to 255"},
        {"a frame count without a number", run, [&] { withFrames("(_data_sets abc24)\n"); }, 2,
         "bad descriptor ../../data/odd2/descriptor: data_sets is not a positive whole number (read as 0)"},
        {"a later frame count beyond the data", run, [&] { withFrames("(_data_sets 24)\n(_data_sets 48)\n"); }, 2,
         "data file ../../data/odd2/data is shorter than its descriptor announces"},
        {"a video larger than memory", run,
         [&] {
             withFrames("(_data_sets " + std::to_string(hugeFrames) + ")\n");
             fs::resize_file(root.file("data/odd2/data"), static_cast<std::uintmax_t>(hugeFrames * frameBytes));
         },
         2, "video ../../data/odd2 does not fit in memory"},
        // Its volume fits, but not beside its labels: the segmentation would run out.
        {"a video that fits in memory but not its segmentation", run,
         [&] {
             const long long frames = static_cast<long long>(PlatInd::usableMemory() * 0.9 / frameBytes);
             withFrames("(_data_sets " + std::to_string(frames) + ")\n");
             fs::resize_file(root.file("data/odd2/data"), static_cast<std::uintmax_t>(frames * frameBytes));
         },
         2, "video ../../data/odd2 does not fit in memory for its segmentation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root.file("data/odd2"));
        fs::copy(root.file("data/vid2"), root.file("data/odd2"));
        for (int v = 0; v < 2; v++)
            if (!fs::exists(root.file("data/odd" + std::to_string(v))))
                fs::create_directory_symlink("vid" + std::to_string(v), root.file("data/odd" + std::to_string(v)));
        c.edit();
        std::ofstream(work + "/params.cfg", std::ios::binary) << c.params;
        std::string out, err;
        EXPECT_EQ(plover(&out, &err), c.status) << out << err;
        EXPECT_NE((c.status == 1 ? out : err).find(c.message), std::string::npos) << out << err;
        EXPECT_EQ(out.find("Training video size"), std::string::npos) << "learning started";
        EXPECT_FALSE(fs::exists(root.file("out"))) << "folders made";
    }
}

// A full disk while the model is stored says why, and leaves no model behind. A file size
// limit of 0 bytes makes the write fail as a full disk does.
TEST_F(PloverRun, FullDiskWhileStoringTheModelSaysWhy) {
    fs::create_directories(root.file("out/rslt"));
    writeParams("", 0);
    std::string output;
    EXPECT_EQ(ploverOnAFullDisk(output), 2) << output;
    EXPECT_NE(output.find("plover: Failed writing "), std::string::npos) << output;
    EXPECT_NE(output.find("the container: File too large (file ../../out/rslt/train.dtm)"), std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(root.file("out/rslt/train.dtm")));
    for (const auto& e : fs::directory_iterator(root.file("out/rslt")))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path() << " left behind";
}

TEST_F(PloverRun, ParameterErrorDoesNotWaitOnAPipe) {
    std::ofstream(work + "/bad.cfg") << "K=2\nK=3\n";
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        close(input[1]);
        close(output[0]);
        if (chdir(work.c_str()) != 0)
            _exit(99);
        const std::string program = std::string(DTCORE_BIN_DIR) + "/plover";
        execl(program.c_str(), program.c_str(), "bad.cfg", static_cast<char*>(nullptr));
        _exit(98);
    }
    close(input[0]);
    close(output[1]);
    // The writing end of its input stays open here until the program has ended or the wait
    // has given up.
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 200 && !ended; waited++) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            usleep(100000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(input[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(output[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(output[0]);
    ASSERT_TRUE(ended) << "still waiting after 20 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(out, "CFG: Can only have unique key names! bad.cfg, line 2: K is given again (first on line 1)\n");
}

// A stored model, a named pipe in its place, short videos and videos with values that are
// not finite: each refused before it gives labels, named.
TEST_F(PloverRun, InputsThatCannotBeSegmentedAreNamed) {
    writeParams("", 0);
    std::string out, err;
    ASSERT_EQ(plover(&out, &err), 0) << err;

    // With the model stored, nothing is learned: a window deeper than the videos would give
    // every image "no label".
    writeParams("winz = 30\nstepz2 = 30\n");
    EXPECT_EQ(plover(&out, &err), 1);
    EXPECT_EQ(out, "CFG: winz = 30 is more than the 24 frames of ../../data/vid0, which cannot hold one window\n");
    EXPECT_FALSE(fs::exists(root.file("out/rslt/0_segm")));

    // Floating-point videos, the last holding a NaN in frame 7: the run names it.
    for (int v = 0; v < kVideos; v++) {
        cv::Mat vid;
        MatVid::loaddat(root.file("data/vid" + std::to_string(v)), "t").convertTo(vid, CV_64F);
        if (v == kVideos - 1) {
            const int at[3] = {7, 3, 4};
            vid.at<double>(at) = std::numeric_limits<double>::quiet_NaN();
        }
        MatVid::savedat(root.file("data/flt" + std::to_string(v)), vid, "double", "", "");
    }
    const auto floatParams = [&](int trainvidnum) {
        std::ofstream(work + "/params.cfg") << "vidpath = ../../data/flt%d\ntrainvidnum = " << trainvidnum
                                            << "\ntotalvids = 3\nsavepath = ../../out/\nsavename = rslt\n";
    };
    floatParams(1);
    EXPECT_EQ(plover(&out, &err), 2) << err;
    EXPECT_NE(err.find("video ../../data/flt2 holds a value that is not finite (NaN or infinity) in frame 7"),
              std::string::npos)
        << err;
    // As the training video, it is named before any learning.
    fs::remove_all(root.file("out"));
    floatParams(2);
    EXPECT_EQ(plover(&out, &err), 2) << err;
    EXPECT_NE(err.find("video ../../data/flt2 holds a value that is not finite (NaN or infinity) in frame 7"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(root.file("out/rslt/train.dtm")));
}

// Whoever can write in the run folder can plant links under the names of the temporaries a
// run is about to write (its probe, the model's and the images'), leading to a file of
// another user's. The run makes each temporary anew: it writes what a run in a clean folder
// writes, and the file the links lead to is untouched.
TEST_F(PloverRun, PlantedLinksAreNotFollowed) {
    writeParams("", 2);
    std::string out, err;
    ASSERT_EQ(plover(&out, &err), 0) << err;
    const std::map<std::string, std::string> clean = dttest::filesUnder(root.file("out"));
    fs::remove_all(root.file("out"));

    const std::string victim = root.file("victim");
    std::ofstream(victim) << "a file of another user's";
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root.file("out/rslt/1_segm"));
    // $$ is the id of the shell, which exec hands on to plover.
    const std::string links =
        "for t in rslt/.plover-write-test.$$ rslt/.plover-write-test.$$.tmp rslt/train.dtm.$$.tmp "
        "rslt/1_segm/vid1_segm_000.png.$$.tmp; do ln -s " + victim + " ../../out/$t; done";
    EXPECT_EQ(runIn(work, "sh -c '" + links + " && exec " + std::string(DTCORE_BIN_DIR) + "/plover params.cfg'", &out,
                    &err),
              0)
        << err;
    EXPECT_EQ(readAll(victim), "a file of another user's");
    dttest::expectSameFiles(dttest::filesUnder(root.file("out")), clean);
    for (const auto& e : fs::recursive_directory_iterator(root.file("out")))
        EXPECT_FALSE(e.is_symlink()) << e.path() << " left behind";

}

// An image folder, or the run folder, may be kept elsewhere through a symbolic link: the run
// writes through a link of its user's (or root's) what it writes into a folder, and refuses
// one that another user made, naming it and its owner, with nothing written through it.
TEST_F(PloverRun, LinkedFoldersAreFollowedWhenTheirOwnersMayLeadThere) {
    writeParams("", 2);
    std::string out, err;
    ASSERT_EQ(plover(&out, &err), 0) << err;
    const std::map<std::string, std::string> clean = dttest::filesUnder(root.file("out"));
    std::map<std::string, std::string> images;  // the folder 1_segm's, by name
    for (const auto& [name, bytes] : clean)
        if (name.rfind("rslt/1_segm/", 0) == 0) images[name.substr(12)] = bytes;
    ASSERT_FALSE(images.empty());

    fs::remove_all(root.file("out/rslt/1_segm"));
    fs::create_directory(root.file("elsewhere"));
    fs::create_directory_symlink("../../elsewhere", root.file("out/rslt/1_segm"));
    EXPECT_EQ(plover(&out, &err), 0) << err;
    EXPECT_TRUE(fs::is_symlink(root.file("out/rslt/1_segm")));
    dttest::expectSameFiles(dttest::filesUnder(root.file("elsewhere")), images);

    if (geteuid() != 0) GTEST_SKIP() << "links of another user's are made by root";
    fs::remove_all(root.file("elsewhere"));
    fs::create_directory(root.file("elsewhere"));
    ASSERT_EQ(lchown(root.file("out/rslt/1_segm").c_str(), 65534, 65534), 0);
    EXPECT_EQ(plover(&out, &err), 2);
    EXPECT_NE(err.find("the folder ../../out/rslt/1_segm is a symbolic link of user nobody (uid 65534), who is "
                       "neither the user running this program nor root: it is not followed"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_empty(root.file("elsewhere")));

    // The run folder itself, refused before anything is learned.
    fs::remove_all(root.file("out"));
    fs::create_directory(root.file("out"));
    fs::create_directory_symlink("../elsewhere", root.file("out/rslt"));
    ASSERT_EQ(lchown(root.file("out/rslt").c_str(), 65534, 65534), 0);
    EXPECT_EQ(plover(&out, &err), 2);
    EXPECT_NE(err.find("the folder ../../out/rslt is a symbolic link of user nobody (uid 65534)"), std::string::npos)
        << err;
    EXPECT_EQ(out.find("Training video size"), std::string::npos) << "learning started";
    EXPECT_TRUE(fs::is_empty(root.file("elsewhere")));
}

// A run folder that can be made and written but not listed (mode 0333, a shared drop folder)
// cannot be opened to be locked: its lock file ".plover-lock" is locked instead, and is left
// there for the next run. Mode bits do not bind root, so the runs are those of "nobody" when
// the test runs as root.
TEST_F(PloverRun, RunFolderThatCannotBeListedRuns) {
    const std::string asUser = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root.file("out/rslt"));
    fs::permissions(root.file("out"), fs::perms::all);
    fs::permissions(root.file("out/rslt"), fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                               fs::perms::group_exec | fs::perms::others_write |
                                               fs::perms::others_exec);
    const std::string bin = std::string(DTCORE_BIN_DIR) + "/plover";
    writeParams("", 2);
    if (runIn(work, asUser + "sh -c 'test -x " + bin + " && test -r params.cfg && ls ../../data > /dev/null'") != 0) {
        GTEST_SKIP() << "the test's files cannot be reached as another user";
    }
    if (geteuid() != 0) {
        ASSERT_NE(runIn(work, "ls ../../out/rslt"), 0) << "the folder can be listed";
    }
    std::string out, err;
    ASSERT_EQ(runIn(work, asUser + bin + " params.cfg", &out, &err), 0) << err;
    fs::permissions(root.file("out/rslt"), fs::perms::owner_read, fs::perm_options::add);
    const std::map<std::string, std::string> files = dttest::filesUnder(root.file("out"));
    EXPECT_EQ(files.size(), static_cast<size_t>(2 * kFrames + 2));  // images, the model, the lock file
    EXPECT_EQ(files.count("rslt/.plover-lock"), 1u);
    EXPECT_EQ(files.count("rslt/train.dtm"), 1u);
    fs::permissions(root.file("out/rslt"), fs::perms::owner_read, fs::perm_options::remove);

    // What killed runs left: the next run removes it from the image folders, which it can
    // list, found by their names. At the top, a temporary's name holds the id of a process
    // that has ended, which cannot be found without listing: those are left.
    const std::string ended = std::to_string(dttest::endedProcessId());
    const std::vector<std::string> inImageFolders = {"rslt/0_segm/vid0_segm_005.png." + ended + ".tmp",
                                                     "rslt/1_segm/vid1_segm_000.png." + ended + ".tmp"};
    const std::vector<std::string> atTheTop = {"rslt/train.dtm." + ended + ".tmp",
                                               "rslt/.plover-write-test." + ended};
    for (const auto* names : {&inImageFolders, &atTheTop})
        for (const std::string& name : *names) std::ofstream(root.file("out/" + name)) << "half";
    writeParams("", 0);
    ASSERT_EQ(runIn(work, asUser + bin + " params.cfg", &out, &err), 0) << err;
    for (const std::string& name : inImageFolders) EXPECT_FALSE(fs::exists(root.file("out/" + name))) << name;
    for (const std::string& name : atTheTop) EXPECT_TRUE(fs::exists(root.file("out/" + name))) << name;

    // While another run holds the lock file, a run stops at once. So it does while a run of
    // a user who can list the folder holds it: that run locks the lock file too, since the
    // folder's mode lets others write it without listing it.
    {
        const int held = open(root.file("out/rslt/.plover-lock").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(runIn(work, asUser + bin + " params.cfg", &out, &err), 2);
        EXPECT_NE(err.find("the output folder ../../out/rslt is in use by another plover run"), std::string::npos)
            << err;
        close(held);
    }
    fs::remove(root.file("out/rslt/.plover-lock"));
    {
        plover::RunLock held;
        held.acquire(root.file("out/rslt"));
        EXPECT_EQ(runIn(work, asUser + bin + " params.cfg", &out, &err), 2);
        EXPECT_NE(err.find("the output folder ../../out/rslt is in use by another plover run"), std::string::npos)
            << err;
    }

    // A named pipe that a user who may write the folder puts in place of the lock file is
    // not opened to wait for a writer that never comes (the first run would hold the folder
    // for ever, and every later one would be "in use"): where the folder cannot be listed the
    // run stops at once, naming it; where it can, the lock of the folder itself suffices. The
    // timeout ends a run that waits.
    fs::remove(root.file("out/rslt/.plover-lock"));
    ASSERT_EQ(mkfifo(root.file("out/rslt/.plover-lock").c_str(), 0444), 0);
    writeParams("", 0);
    const std::string waiting = "timeout 60 " + bin + " params.cfg";
    EXPECT_EQ(runIn(work, asUser + waiting, &out, &err), 2);
    EXPECT_NE(err.find("nor can its lock file ../../out/rslt/.plover-lock be made and locked (it is a named pipe, a "
                       "socket or a device, not a regular file)"),
              std::string::npos)
        << err;
    fs::permissions(root.file("out/rslt"), fs::perms::all);
    EXPECT_EQ(runIn(work, asUser + waiting, &out, &err), 0) << err;

    // Where no lock file can be made either, the message says what the lock needs.
    fs::remove_all(root.file("out"));
    fs::create_directories(root.file("out/rslt"));
    fs::permissions(root.file("out/rslt"), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    if (geteuid() == 0 || runIn(work, "ls ../../out/rslt") != 0) {
        EXPECT_EQ(runIn(work, asUser + bin + " params.cfg", &out, &err), 2);
        EXPECT_NE(err.find("cannot lock the output folder ../../out/rslt: the folder itself cannot be locked "
                           "(Permission denied), nor can its lock file ../../out/rslt/.plover-lock be made and locked "
                           "(Permission denied); a run needs a folder it can open for reading, or one it can make "
                           "that file in"),
                  std::string::npos)
            << err;
    }
}

// A run writes into the folder it locked, through the folder's descriptor, and checks before
// each video that the name still leads there. A folder swapped for another during the
// segmentation (renameat2 with RENAME_EXCHANGE) receives none of the run's images: the run
// stops, saying what it stored in the folder it held (the model it learned and the images of
// the videos before the check) and where that folder is now, and a second run has the
// swapped-in folder to itself.
TEST_F(PloverRun, SwappedRunFolderReceivesNothing) {
    std::ofstream(work + "/params.cfg") << "vidpath = ../../data/vid1\ntrainvidnum = 1\ntotalvids = 2147483647\n"
                                        << "savepath = ../../out/\nsavename = rslt\n";
    fs::create_directories(root.file("out/other"));
    const pid_t first = startPlover("first", 120);
    // Swapped once the run has written the images of a video.
    for (int i = 0; i < 1200 && !fs::exists(imagePath(1, 0)); i++) usleep(50000);
    ASSERT_TRUE(fs::exists(imagePath(1, 0))) << readAll(work + "/first.err");
    ASSERT_EQ(renameat2(AT_FDCWD, root.file("out/rslt").c_str(), AT_FDCWD, root.file("out/other").c_str(),
                        RENAME_EXCHANGE),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "the run went on";
    const std::string err = readAll(work + "/first.err");
    const std::string head = "the output folder ../../out/rslt was removed or replaced during the run; the model "
                             "train.dtm and the label images of videos 0 to ";
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    const int last = std::atoi(err.c_str() + at + head.size());
    ASSERT_GE(last, 1) << err;
    const std::string tail = std::to_string(last) + " (in 0_segm to " + std::to_string(last) +
                             "_segm) were stored in the folder the run held, now " +
                             fs::canonical(root.file("out/other")).string() + ", run again\n";
    EXPECT_EQ(err.compare(at + head.size(), std::string::npos, tail), 0) << err;
    // That folder holds what the message says; the swapped-in folder nothing of the run's.
    EXPECT_TRUE(fs::exists(root.file("out/other/train.dtm")));
    for (int v = 0; v <= last; v++)
        EXPECT_EQ(dttest::filesUnder(root.file("out/other/" + std::to_string(v) + "_segm")).size(),
                  static_cast<size_t>(kFrames))
            << v;
    EXPECT_FALSE(fs::exists(root.file("out/other/" + std::to_string(last + 1) + "_segm")));
    EXPECT_TRUE(fs::is_empty(root.file("out/rslt")));

    writeParams("", 1);
    std::string out, secondErr;
    EXPECT_EQ(plover(&out, &secondErr), 0) << secondErr;
    EXPECT_EQ(dttest::filesUnder(root.file("out/rslt")).size(), static_cast<size_t>(kFrames + 1));
}

// A model none of whose components can explain a patch (R = 0 in every one: each gives it
// log-likelihood -inf) has no label for it: the run stops naming the model and the sequence,
// before any image. One such component alone only loses (see above).
TEST_F(PloverRun, ModelThatCanExplainNoPatchStopsTheRun) {
    const std::string model = root.file("out/rslt/train.dtm");
    DytexMix dtm = learnStoredModel(model);
    ASSERT_FALSE(HasFailure());
    for (Dytex& c : dtm.dt) {
        c = deepCopy(c);
        c.R.mtx.setTo(0.0);
    }
    dttest::writeMixtureFile(model, dtm);
    std::string out, err;
    EXPECT_EQ(plover(&out, &err), 2);
    EXPECT_NE(err.find("plover: no component of the mixture ../../out/rslt/train.dtm can explain sequence 1 of "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": every component gives it log-likelihood -inf"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(root.file("out/rslt/0_segm"))) << "images made from it";
}

// Each video's data file is opened once: a middle video lends its frames to both neighbours
// from that one reading. Counted from the system calls, where strace can trace.
TEST_F(PloverRun, EachVideoIsReadOnce) {
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    learnStoredModel(root.file("out/rslt/train.dtm"));
    std::string out, err;
    ASSERT_EQ(runIn(work, std::string("strace -f -e trace=openat -o ../../openat.txt ") + DTCORE_BIN_DIR +
                              "/plover params.cfg",
                    &out, &err),
              0)
        << out << err;
    const std::string calls = readAll(root.file("openat.txt"));
    for (int v = 0; v < kVideos; v++) {
        const std::string data = "\"../../data/vid" + std::to_string(v) + "/data\"";
        size_t opens = 0, reads = 0;
        for (const std::string& line : dttest::splitLines(calls))
            if (line.find(data) != std::string::npos && line.find("= -1") == std::string::npos) {
                opens++;
                // The frames are read through one descriptor opened close-on-exec; the size
                // checks open the file as a stream.
                reads += line.find("O_CLOEXEC") != std::string::npos;
            }
        EXPECT_EQ(reads, 1u) << data;
        // Besides, its size is checked before the run and again when it is loaded.
        EXPECT_LE(opens, 3u) << data;
    }
}

// A video replaced after the checks that precede the run, by a short one, one of another
// frame size or a longer one (which the memory of the run was not planned for), stops the run
// when it is loaded, named, before the videos that need it are segmented: the checks are made
// again on the video as loaded.
TEST_F(PloverRun, VideoReplacedAfterTheChecksIsRefusedWhenLoaded) {
    const DytexMix learned = learnStoredModel(root.file("out/rslt/train.dtm"));
    const cv::Mat vid2 = MatVid::loaddat(root.file("data/vid2"), "t");
    cv::Mat twice = MatVid::create(2 * kFrames, kRows, kCols, CV_8UC1);
    for (int half = 0; half < 2; half++)
        vid2.copyTo(MatVid::subvid(twice, half * kFrames, (half + 1) * kFrames, 0, kRows, 0, kCols));
    const std::string changed = " (the video changed after it was checked)";
    const struct {
        const char* what;
        cv::Mat replacement;
        std::string message;
    } cases[] = {
        {"two frames", MatVid::subvid(vid2, 0, 2, 0, kRows, 0, kCols),
         "winz = 5 is more than the 3 frames segmented for ../../data/vid2 (its 2 and 1 lent by its neighbours), "
         "which cannot hold one window" + changed},
        {"another frame size", MatVid::subvid(vid2, 0, kFrames, 0, kRows - 1, 0, kCols),
         "video ../../data/vid2 differs from the first video of the sequence in frame size or type" + changed},
        {"a longer video", twice,
         "video ../../data/vid2 has 48 frames, where the checks before the run found 24" + changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root.file("out/rslt/0_segm"));
        fs::remove_all(root.file("data/vid2"));
        MatVid::savedat(root.file("data/vid2"), vid2, "unsigned_1", "", "");
        dttest::WorkingDir cwd(work);
        VidSeqSegmParams p;
        p.updateFromFile("params.cfg");
        const plover::SequenceVideos videos = plover::checkSequenceVideos(p);
        fs::remove_all(root.file("data/vid2"));
        MatVid::savedat(root.file("data/vid2"), c.replacement, "unsigned_1", "", "");
        VidSegm vs(p.winxy, p.winz, p.stepxy, p.stepz, p.ntype, p.bkvar, p.K, p.n, p.reg, p.nfrm, p.bkvarf);
        vs.dtm = learned;
        SequenceOptions options;
        options.checkLoaded = [&](int i, const std::string& path, const cv::Mat& vid) {
            plover::checkLoadedSequenceVideo(p, videos, i, path, vid);
        };
        testing::internal::CaptureStdout();
        EXPECT_CV_ERROR(vs.segmentVideoSequence(
                            kVideos, [](int i) { return "../../data/vid" + std::to_string(i); }, 4, 4, 5, 5,
                            "../../out/rslt/", options),
                        dttest::kAnyCode, dttest::containing(c.message));
        testing::internal::GetCapturedStdout();
        // Video 1 needs the first frame of video 2; video 0 is complete.
        EXPECT_TRUE(fs::exists(root.file("out/rslt/0_segm")));
        EXPECT_FALSE(fs::exists(root.file("out/rslt/1_segm")));
        EXPECT_FALSE(fs::exists(root.file("out/rslt/2_segm")));
    }
}

// The peak resident size of this process since `reset`: the system's high-water mark, which
// writing 5 to clear_refs sets to the resident size. -1 where it cannot be read or reset.
double peakResidentBytes(bool reset = false) {
    if (reset && !(std::ofstream("/proc/self/clear_refs") << "5" << std::flush)) return -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return 1024.0 * std::stod(line.substr(6));
    return -1;
}

// The plan of the run's memory counts what the process holds already, besides every volume
// it holds at once (the video read ahead with the labels it keeps, the video as loaded): a
// run on one thread, within a limit that the plan says one video just fits in, peaks within
// it. The volumes are those of the fixture, the smallest that lend and borrow frames.
TEST_F(PloverRun, OneThreadRunPeaksWithinItsMemoryPlan) {
    const DytexMix learned = learnStoredModel(root.file("out/rslt/train.dtm"));
    ASSERT_FALSE(HasFailure());
    fs::remove_all(root.file("out/rslt/0_segm"));
    dttest::WorkingDir cwd(work);
    VidSeqSegmParams p;
    p.updateFromFile("params.cfg");
    dttest::ThreadCount one(1);
    const plover::SequenceVideos videos = plover::checkSequenceVideos(p);
    VidSegm vs(p.winxy, p.winz, p.stepxy, p.stepz, p.ntype, p.bkvar, p.K, p.n, p.reg, p.nfrm, p.bkvarf);
    vs.dtm = learned;
    if (peakResidentBytes(true) < 0) GTEST_SKIP() << "the peak resident size cannot be measured here";
    // The one-video estimate, as the message of a limit that no video fits in gives it.
    const double held = PlatInd::residentMemory();
    const std::string refused =
        dttest::raisedMessage([&] { plover::videosAtOnce(vs, p, videos, 1, 0, held); });
    const std::string needs = "it needs ";
    ASSERT_NE(refused.find(needs), std::string::npos) << refused;
    // Printed to the byte, rounded.
    const double estimate = std::stod(refused.substr(refused.find(needs) + needs.size())) + 1;
    ASSERT_EQ(plover::videosAtOnce(vs, p, videos, 1, estimate, held), 1);

    SequenceOptions options;
    options.videosAtOnce = 1;
    testing::internal::CaptureStdout();
    vs.segmentVideoSequence(
        kVideos, [](int i) { return "../../data/vid" + std::to_string(i); }, p.stepxy2, p.stepz2, p.filtxy, p.filtz,
        "../../out/rslt/", options);
    testing::internal::GetCapturedStdout();
    EXPECT_LE(peakResidentBytes(), estimate) << "held at the plan " << held;
    EXPECT_EQ(dttest::filesUnder(root.file("out/rslt/2_segm")).size(), static_cast<size_t>(kFrames));
}

// As many videos as threads are segmented at once where the run fits in memory, fewer where it
// does not, and a run in which one does not fit stops, naming the longest video: here the
// middle one, with a frame lent by each neighbour.
TEST_F(PloverRun, MemoryOfTheRunSetsTheVideosAtOnce) {
    writeParams("");
    dttest::WorkingDir cwd(work);
    VidSeqSegmParams p;
    p.updateFromFile("params.cfg");
    const plover::SequenceVideos videos = plover::checkSequenceVideos(p);
    EXPECT_EQ(videos.longest, "../../data/vid1");
    EXPECT_EQ(videos.longestFrames, kFrames + 2);
    const VidSegm vs(p.winxy, p.winz, p.stepxy, p.stepz, p.ntype, p.bkvar, p.K, p.n, p.reg, p.nfrm, p.bkvarf);
    dttest::ThreadCount tc(4);
    const SequenceMemory need =
        vs.sequenceMemory(kFrames + 2, kRows, kCols, 1, p.stepxy2, p.stepz2, p.filtxy, p.filtz);
    // What the process holds already comes first.
    const double held = 1e7, shared = held + plover::kCodeYetToRun + need.shared;
    EXPECT_EQ(plover::videosAtOnce(vs, p, videos, 4, std::numeric_limits<double>::infinity(), held), 4);
    EXPECT_EQ(plover::videosAtOnce(vs, p, videos, 4, shared + 2.5 * need.perVideo, held), 2);
    EXPECT_EQ(plover::videosAtOnce(vs, p, videos, 4, shared + need.perVideo, held), 1);
    EXPECT_CV_ERROR(plover::videosAtOnce(vs, p, videos, 4, shared + 0.5 * need.perVideo, held), dttest::kAnyCode,
                    dttest::containing("video ../../data/vid1 does not fit in memory for its segmentation: with its " +
                                       std::to_string(kFrames + 2) + " frames"));
    // The limit is at most the machine's memory, and known on Linux.
    EXPECT_LE(PlatInd::usableMemory(), PlatInd::physicalMemory());
    EXPECT_GT(PlatInd::usableMemory(), 0);
}
