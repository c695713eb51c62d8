// plover end to end on a small generated sequence: exit status, output tree, reuse of the
// stored model, and agreement of the label images with the generated ground truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/ProgramRun.h"
#include "support/RunComparison.h"
#include "support/StoredMixtureFile.h"
#include "support/TempDir.h"
#include "bufferer/Bufferer.h"
#include "dytex/DytexMix.h"
#include "video/MatVid.h"

namespace fs = std::filesystem;

namespace {

const int kVideos = 3, kFrames = 24, kRows = 32, kCols = 40;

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

    int plover(std::string* out = nullptr, std::string* err = nullptr, const std::string& args = "params.cfg") {
        return runIn(work, std::string(DTCORE_BIN_DIR) + "/plover " + args, out, err);
    }

    std::string imagePath(int video, int frame) const {
        char number[8];
        std::snprintf(number, sizeof(number), "%03d", frame);
        return root.file("out/rslt/" + std::to_string(video) + "_segm/vid" + std::to_string(video) + "_segm_" +
                         number + ".png");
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
            const cv::Mat img = cv::imread(imagePath(v, f), cv::IMREAD_UNCHANGED);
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
    EXPECT_EQ(out, "CFG: Can only have unique key names!\n");
    EXPECT_FALSE(fs::exists(root.file("out"))) << "folders made before the parameters were checked";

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

    struct Case {
        std::string params;  // lines added to the parameter file
        int status;          // 1: a "CFG: " message on standard output; 2: an error on standard error
        std::string message;
    };
    const std::vector<Case> cases = {
        {"winxy = 46341\n", 1, "CFG: winxy = 46341 is outside 1 to 46340 (patch width and height in pixels)\n"},
        {"winxy = 33\n", 1, "CFG: winxy = 33 is larger than the 32 x 40 frames of ../../data/vid1\n"},
        {"winz = -1\n", 1, "CFG: winz = -1 is outside 1 to 2147483647"},
        {"winz = 1\nstepz = 1\n", 1, "CFG: winz = 1 is outside 2 to 2147483647"},
        {"stepxy = 0\n", 1, "CFG: stepxy = 0 is outside 1 to 2147483647"},
        {"stepz = 6\n", 1, "CFG: stepz = 6 is outside 1 to 5"},
        {"ntype = 7\n", 1, "CFG: ntype = 7 is outside 0 to 2"},
        {"bkvar = 1\nbkvarf = 3\n", 1, "CFG: bkvarf = 3 is outside 0 to 2"},
        {"K = 256\n", 1, "CFG: K = 256 is outside 1 to 255"},
        {"n = 26\n", 1, "CFG: n = 26 is outside 1 to 25"},
        {"n = 0\n", 1, "CFG: n = 0 is outside 1 to 25"},
        {"reg = -5\n", 1, "CFG: reg = -5 is negative"},
        {"nfrm = -1\n", 1, "CFG: nfrm = -1 is outside 0 to 2147483647"},
        {"nfrm = 25\n", 1, "CFG: nfrm = 25 is more than the 24 frames of the training video ../../data/vid1\n"},
        {"stepxy2 = 0\n", 1, "CFG: stepxy2 = 0 is outside 1 to 2147483647"},
        {"stepz2 = 6\n", 1, "CFG: stepz2 = 6 is outside 1 to 5"},
        {"totalvids = 4\nstepz2 = 1\n", 1,
         "CFG: winz = 5 and stepz2 = 1 make each video lend 4 frames to its neighbours, but ../../data/vid3 has 3 "
         "frames\n"},
        {"vidpath = ../../data/odd%d\n", 2, "video ../../data/odd1 differs from the first video of the sequence"},
        {"totalvids = 2147483647\n", 2, "cannot find video ../../data/vid4 (no file ../../data/vid4/descriptor)"},
        {"trainvidnum = -1\n", 2, "cannot find video ../../data/vid-1"},
        {"savepath = ../../missing/deeper/\n", 2,
         "cannot make or write the output folder ../../missing/deeper/rslt (cannot open "
         "../../missing/deeper/rslt/.plover-write-test.tmp for writing: No such file or directory)"},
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
        std::string out, err;
        EXPECT_EQ(plover(&out, &err), c.status) << c.params << out << err;
        EXPECT_NE((c.status == 1 ? out : err).find(c.message), std::string::npos) << c.params << out << err;
        EXPECT_EQ(out.find("Training video size"), std::string::npos) << c.params << "learning started";
        EXPECT_FALSE(fs::exists(root.file("out"))) << c.params << "folders made";
        EXPECT_FALSE(fs::exists(root.file("missing"))) << c.params << "folders made";
    }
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
    writeParams("", 0);
    std::string out, err;
    ASSERT_EQ(plover(&out, &err), 0) << err;
    const std::string model = root.file("out/rslt/train.dtm");
    DytexMix learned;
    {
        Bufferer in(model, std::ios::in | std::ios::binary);
        in.read(learned);
    }
    writeParams("");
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

// A full disk while the label images are written stops the run with the image named; no
// image is left half written.
TEST_F(PloverRun, FullDiskStopsTheRun) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Writing to /dev/full fails with "No space left on device"; the temporary file of one
    // image leads there.
    const std::string image = imagePath(1, 5);
    fs::create_directories(fs::path(image).parent_path());
    fs::create_symlink("/dev/full", image + ".tmp");
    writeParams("");
    std::string out, err;
    EXPECT_EQ(plover(&out, &err), 2) << err;
    EXPECT_NE(err.find("cannot write " + std::string("../../out/rslt/1_segm/vid1_segm_005.png.tmp") +
                       ": No space left on device"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(image));
    EXPECT_TRUE(fs::exists(imagePath(1, 4)));
    EXPECT_FALSE(fs::exists(root.file("out/rslt/2_segm"))) << "the run went on";
}
