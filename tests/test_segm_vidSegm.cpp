// The segmenter: construction, learning, segmentation of one video and of a sequence.
#include "dytex/VidSegm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dtgen/regionVideo.h"
#include "dytex/detail/SequenceReader.h"
#include "support/CvErrorCheck.h"
#include "support/PngRead.h"
#include "support/ProgramRun.h"
#include "support/RunComparison.h"
#include "support/SameBits.h"
#include "support/StdoutCapture.h"
#include "support/ThreadCount.h"
#include "support/TempDir.h"
#include "support/VoteOracle.h"
#include "utils/hugePages.h"
#include "utils/raise.h"
#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"
#include "video/vidutils.h"

using dttest::TempDir;
namespace fs = std::filesystem;

namespace {

const int kRows = 20, kCols = 24;

VidSegm makeSegmenter(int K = 2, PatchOptions::norm_type nt = PatchOptions::NORM_ZM, double bkv = 0.0, int nf = 0) {
    return VidSegm(5, 5, 4, 4, nt, bkv, K, 2, 50.0, nf, 0);
}

// Writes a generated two-texture video of `frames` frames (rows x cols) and returns its path.
std::string writeVideo(const TempDir& dir, const std::string& name, int frames, int rows = kRows, int cols = kCols,
                       uint64_t seed = 5) {
    const std::string path = dir.file(name);
    const dtgen::RegionVideo rv = dtgen::makeRegionVideo(frames, rows, cols, cols / 2, 6.0, seed);
    testing::internal::CaptureStdout();
    MatVid::savedat(path, rv.video, "unsigned_1", "", "");
    testing::internal::GetCapturedStdout();
    return path;
}

// The lines of `text` that start with one of the prefixes, in order.
std::vector<std::string> linesStarting(const std::string& text, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& l : dttest::splitLines(text))
        for (const std::string& p : prefixes)
            if (l.rfind(p, 0) == 0) {
                out.push_back(l);
                break;
            }
    return out;
}

// One segmenter learned from a small video, shared by the segmentation tests.
class LearnedSegmenter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string path = writeVideo(*dir_, "train", 21);
        learned_ = new VidSegm(makeSegmenter());
        testing::internal::CaptureStdout();
        learned_->learnDTM(path, false);
        learnOutput_ = new std::string(testing::internal::GetCapturedStdout());
    }
    static void TearDownTestSuite() {
        delete learned_;
        delete learnOutput_;
        delete dir_;
    }
    static TempDir* dir_;
    static VidSegm* learned_;
    static std::string* learnOutput_;
};
TempDir* LearnedSegmenter::dir_ = nullptr;
VidSegm* LearnedSegmenter::learned_ = nullptr;
std::string* LearnedSegmenter::learnOutput_ = nullptr;

cv::Mat generated(int frames, uint64_t seed = 9) {
    return dtgen::makeRegionVideo(frames, kRows, kCols, kCols / 2, 6.0, seed).video;
}

}  // namespace

TEST(VidSegm, ConstructorSetsModelShapeAndPatchOptions) {
    struct Case {
        PatchOptions::norm_type nt;
        DytexOptions::Ymean_type mean;
    };
    for (const Case& c : {Case{PatchOptions::NORM_NONE, DytexOptions::NONZERO_YMEAN},
                          Case{PatchOptions::NORM_ZM, DytexOptions::ZERO_YMEAN},
                          Case{PatchOptions::NORM_ZMUV, DytexOptions::ZERO_YMEAN}}) {
        const VidSegm vs(5, 7, 3, 2, c.nt, 1.5, 4, 3, 20.0, 9, 1);
        EXPECT_EQ(vs.dtm.opt.Yopt, c.mean);
        EXPECT_EQ(vs.dtm.opt.m, 25);
        EXPECT_EQ(vs.dtm.opt.n, 3);
        EXPECT_TRUE(vs.dtm.dt.empty());
        EXPECT_EQ(vs.popt.win, cv::Point3i(5, 5, 7));
        EXPECT_EQ(vs.popt.step, cv::Point3i(3, 3, 2));
        EXPECT_EQ(vs.popt.minvar, 1.5);
        EXPECT_EQ(vs.popt.minvarf, 1);
        EXPECT_EQ(vs.K, 4);
        EXPECT_EQ(vs.regV, 20.0);
        EXPECT_EQ(vs.nfrm, 9);
        EXPECT_EQ(vs.vidsize, cv::Point3i(0, 0, 0));
        EXPECT_TRUE(vs.initSegm.empty());
    }
    // Labels are written to 8-bit images in which 0 means "no label".
    for (int K : {0, -1, 256})
        EXPECT_THROW(makeSegmenter(K), cv::Exception) << K;
    EXPECT_NO_THROW(makeSegmenter(255));
}

TEST_F(LearnedSegmenter, LearningReportsSizeAndPatchCount) {
    // 21 frames of 20 x 24 with window 5 and step 4: 4 x 5 grid positions, 5 temporal windows.
    const std::vector<std::string> l =
        linesStarting(*learnOutput_, {"Training video size: ", "Found Patches: ", "Total Time Taken :"});
    ASSERT_EQ(l.size(), 3u) << *learnOutput_;
    EXPECT_EQ(l[0], "Training video size: 21 20 24");
    EXPECT_EQ(l[1], "Found Patches: " + std::to_string(4 * 5 * 5));
    EXPECT_EQ(learned_->dtm.dt.size(), 2u);
    EXPECT_EQ(learned_->dtm.alpha.size(), 2u);
}

TEST(VidSegm, InitialSegmentationOverlaysTheTrainingVideo) {
    TempDir dir;
    const std::string path = writeVideo(dir, "v", 13);
    VidSegm vs = makeSegmenter(2, PatchOptions::NORM_ZM, 0.0, 9);
    testing::internal::CaptureStdout();
    vs.learnDTM(path, true);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(vs.initSegm.type(), CV_8UC3);
    ASSERT_EQ(vs.initSegm.dims, 3);
    EXPECT_EQ(vs.initSegm.size[0], 9) << "the frames used for learning";
    EXPECT_EQ(vs.initSegm.size[1], kRows);
    EXPECT_EQ(vs.initSegm.size[2], kCols);
}

TEST(VidSegm, LearningWithoutPatchesStopsBeforeEm) {
    TempDir dir;
    const std::string path = writeVideo(dir, "v", 12);
    struct Case {
        const char* what;
        double bkv;
        int nf;
    };
    for (const Case& c : {Case{"every patch rejected", 1e9, 0}, Case{"nfrm below the window depth", 0.0, 4}}) {
        SCOPED_TRACE(c.what);
        VidSegm vs = makeSegmenter(2, PatchOptions::NORM_ZM, c.bkv, c.nf);
        testing::internal::CaptureStdout();
        EXPECT_CV_ERROR(vs.learnDTM(path, false), dttest::kAnyCode, dttest::containing("no patches", path));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Growing schedule"), std::string::npos) << "EM started";
        EXPECT_TRUE(vs.dtm.dt.empty());
    }
}

TEST(VidSegm, LearningFromAMissingVideoNamesIt) {
    TempDir dir;
    VidSegm vs = makeSegmenter();
    EXPECT_CV_ERROR(vs.learnDTM(dir.file("nothing"), false), dttest::kAnyCode,
                    dttest::containing(dir.file("nothing")));
}

TEST_F(LearnedSegmenter, SegmentVideoStreamsWholeWindows) {
    // frames -> temporal window starts; frames past the last whole chunk are not streamed.
    struct Case {
        int frames;
        std::vector<int> allz;
        bool flat;   // a single temporal window gives one 2-D label image
    };
    const Case cases[] = {
        {14, {0, 4, 8}, false}, {5, {0}, true}, {8, {0}, true}, {9, {0, 4}, false}, {3, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        VidSegm vs = *learned_;
        cv::Mat osmask;
        testing::internal::CaptureStdout();
        const cv::Mat overlay = vs.segmentVideo(generated(c.frames), 4, 4, 5, 5, osmask);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(vs.allz, c.allz);
        EXPECT_EQ(vs.popt.step, cv::Point3i(4, 4, 4));
        const size_t grid = 4 * 5;
        EXPECT_EQ(vs.locall.size(), grid * c.allz.size());
        EXPECT_EQ(vs.locall_mask.size(), vs.locall.size());
        EXPECT_EQ(vs.allclasses.size(), vs.locall.size()) << "variance test is off";
        EXPECT_EQ(linesStarting(out, {"Found Patches "}).size(), c.allz.size());
        EXPECT_EQ(linesStarting(out, {"segmentation time for cur video is: "}).size(), 1u);
        for (int label : vs.allclasses)
            EXPECT_TRUE(label == 1 || label == 2);

        ASSERT_EQ(osmask.type(), CV_8UC1);
        if (c.flat) {
            EXPECT_EQ(osmask.dims, 2);
            EXPECT_EQ(osmask.size(), cv::Size(kCols, kRows));
        } else {
            ASSERT_EQ(osmask.dims, 3);
            EXPECT_EQ(osmask.size[0], c.frames);
            EXPECT_EQ(osmask.size[1], kRows);
            EXPECT_EQ(osmask.size[2], kCols);
        }
        if (c.allz.empty()) {
            EXPECT_EQ(cv::countNonZero(osmask.reshape(1, 1)), 0) << "no window, no label";
        }
        EXPECT_EQ(overlay.type(), CV_8UC3);
        EXPECT_EQ(overlay.size[0], c.frames);
    }
}

TEST_F(LearnedSegmenter, StreamedBookkeepingMatchesBatchExtraction) {
    // The segmenter streams the frames itself; its patch positions, flags and label volume
    // must be those of the batch extractor over the same volume, with rejected patches.
    VidSegm vs = *learned_;
    vs.popt.minvar = 60.0;
    // A still top-left block: its patches fail the variance test.
    const cv::Mat vid = generated(14);
    MatVid::subvid(vid, cv::Range::all(), cv::Range(0, 10), cv::Range(0, 12)).setTo(100);
    cv::Mat osmask;
    testing::internal::CaptureStdout();
    vs.segmentVideo(vid, 4, 4, 5, 5, osmask);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(std::count(vs.locall_mask.begin(), vs.locall_mask.end(), false), 0) << "some patch rejected";
    ASSERT_NE(std::count(vs.locall_mask.begin(), vs.locall_mask.end(), true), 0) << "some patch kept";

    PatchBatchExtractor pbe(vid, vs.popt, cv::Range::all(), cv::Range::all(), cv::Range::all());
    EXPECT_EQ(vs.locall, pbe.locall);
    EXPECT_EQ(vs.locall_mask, pbe.locall_mask);
    EXPECT_EQ(vs.allx, pbe.allx);
    EXPECT_EQ(vs.ally, pbe.ally);
    EXPECT_EQ(vs.allz, pbe.allz);
    EXPECT_EQ(vs.coff, pbe.coff);
    testing::internal::CaptureStdout();
    const cv::Mat mine = vs.segm_mask(), batch = pbe.segm_mask(vs.allclasses);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(mine.dims, 3);
    ASSERT_EQ(mine.size, batch.size);
    EXPECT_EQ(cv::norm(mine.reshape(1, 1), batch.reshape(1, 1), cv::NORM_INF), 0.0);
}

// The temporal windows are labelled in parallel units of a few windows: on any number of
// threads the labels are those of the mixture on the batch extractor's patch cube of the same
// volume, and the label volume, the recorded patches and the printed lines are the same.
TEST_F(LearnedSegmenter, WindowsGiveTheSameLabelsOnAnyThreadCount) {
    // Eleven windows (odd, so the last unit has one), a still block rejected by the variance
    // test in some of them.
    const cv::Mat vid = generated(47);
    MatVid::subvid(vid, cv::Range(10, 30), cv::Range(0, 10), cv::Range(0, 12)).setTo(100);
    VidSegm reference = *learned_;
    reference.popt.minvar = 60.0;
    cv::Mat referenceLabels;
    std::string referenceLines;
    std::vector<int> referenceClasses;
    std::vector<cv::Point3i> referencePositions;
    std::vector<bool> referenceKept;
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        dttest::ThreadCount tc(threads);
        VidSegm vs = reference;
        cv::Mat labels;
        if (threads == 4) {
            // A segmenter that labelled another video first keeps nothing of it.
            dttest::StdoutCapture quiet;
            vs.labelVideo(generated(30, 4), 4, 4, 5, 5, labels);
        }
        testing::internal::CaptureStdout();
        vs.labelVideo(vid, 4, 4, 5, 5, labels);
        const std::string lines = dttest::maskTimes(testing::internal::GetCapturedStdout());
        ASSERT_EQ(vs.allz.size(), 11u);
        if (threads == 1) {
            ASSERT_NE(std::count(vs.locall_mask.begin(), vs.locall_mask.end(), false), 0) << "some patch rejected";
            dttest::StdoutCapture quiet;
            PatchBatchExtractor pbe(vid, vs.popt, cv::Range::all(), cv::Range::all(), cv::Range::all(),
                                    PatchBatchExtractor::CUBE_ONLY);
            std::vector<int> direct;
            vs.dtm.getClasses(pbe.Ycube, direct);
            EXPECT_EQ(vs.allclasses, direct);
            EXPECT_EQ(vs.locall, pbe.locall);
            EXPECT_EQ(vs.locall_mask, pbe.locall_mask);
            referenceLabels = labels;
            referenceLines = lines;
            referenceClasses = vs.allclasses;
            referencePositions = vs.locall;
            referenceKept = vs.locall_mask;
            continue;
        }
        EXPECT_EQ(lines, referenceLines);
        EXPECT_EQ(vs.allclasses, referenceClasses);
        EXPECT_EQ(vs.locall, referencePositions);
        EXPECT_EQ(vs.locall_mask, referenceKept);
        ASSERT_EQ(labels.size, referenceLabels.size);
        EXPECT_EQ(cv::norm(labels.reshape(1, 1), referenceLabels.reshape(1, 1), cv::NORM_INF), 0.0);
    }
}

TEST_F(LearnedSegmenter, SegmentVideoRefusesAZeroStep) {
    VidSegm vs = *learned_;
    cv::Mat osmask;
    EXPECT_THROW(vs.segmentVideo(generated(9), 4, 0, 5, 5, osmask), cv::Exception);
    EXPECT_THROW(vs.segmentVideo(generated(9), 0, 4, 5, 5, osmask), cv::Exception);
}

TEST_F(LearnedSegmenter, SequenceTakesContextFramesAndWritesOneImagePerFrame) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++)
        paths.push_back(writeVideo(dir, "v" + std::to_string(i), 10, kRows, kCols, 20 + i));
    VidSegm vs = *learned_;
    testing::internal::CaptureStdout();
    vs.segmentVideoSequence(paths, 4, 4, 5, 5, dir.path() + "/");
    const std::string out = testing::internal::GetCapturedStdout();

    // Window 5, step 4: one context frame from each neighbour.
    const std::vector<std::string> want = {
        "Segmenting: " + paths[0], "PostFrames :1", "Vid1-Frames10", "neVid-Frames11",
        "Segmenting: " + paths[1], "Vid1-Frames10", "Pre-Frames1",  "Vid3-Frames10", "Post-Frames1", "Vid2-Frames10",
        "neVid-Frames12",
        "Segmenting: " + paths[2], "Vid1-Frames10", "Pre-Frames1",  "Vid2-Frames10", "neVid-Frames11"};
    EXPECT_EQ(linesStarting(out, {"Segmenting: ", "PostFrames :", "Vid", "Pre-Frames", "Post-Frames", "neVid-Frames"}),
              want);
    for (int i = 0; i < 3; i++)
        for (int m = 0; m < 10; m++) {
            char name[64];
            std::snprintf(name, sizeof(name), "%d_segm/vid%d_segm_%03d.png", i, i, m);
            const cv::Mat img = dttest::readGreyPng(dir.file(name));
            ASSERT_FALSE(img.empty()) << name;
            EXPECT_EQ(img.type(), CV_8UC1);
            EXPECT_EQ(img.size(), cv::Size(kCols, kRows));
        }
    EXPECT_FALSE(fs::exists(dir.file("0_segm/vid0_segm_010.png")));
}

TEST_F(LearnedSegmenter, SequenceEdgeCasesWriteTheirImages) {
    struct Case {
        const char* what;
        std::vector<int> frames;   // frames of each video
        int stepz;
        int images;                // images per video; -1: one per frame
        bool allZero;              // no temporal window at all: every pixel unlabelled
    };
    const Case cases[] = {
        {"step equal to the window: no context", {10, 10}, 5, -1, false},
        // One temporal window gives one label image for the whole video, written once.
        {"single temporal window", {6}, 4, 1, false},
        {"single temporal window, window-long", {5}, 4, 1, false},
        {"video shorter than the window", {3}, 4, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.frames.size(); i++)
            paths.push_back(writeVideo(dir, "v" + std::to_string(i), c.frames[i], kRows, kCols, 30 + i));
        VidSegm vs = *learned_;
        testing::internal::CaptureStdout();
        vs.segmentVideoSequence(paths, 4, c.stepz, 5, 5, dir.path() + "/");
        testing::internal::GetCapturedStdout();
        for (size_t i = 0; i < c.frames.size(); i++) {
            const std::string folder = dir.file(std::to_string(i) + "_segm");
            const int images = c.images < 0 ? c.frames[i] : c.images;
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), images);
            for (int m = 0; m < images; m++) {
                char name[64];
                std::snprintf(name, sizeof(name), "/vid%zu_segm_%03d.png", i, m);
                const cv::Mat img = dttest::readGreyPng(folder + name);
                ASSERT_EQ(img.size(), cv::Size(kCols, kRows)) << name;
                const int labelled = cv::countNonZero(img);
                if (c.allZero)
                    EXPECT_EQ(labelled, 0);
                else
                    EXPECT_EQ(labelled, kRows * kCols);
            }
        }
    }
}

// The colour tables of the overlay are filled during the first video's segmentation, which
// prints their line (an empty line, then the text) once, before its timing line, on any
// number of threads.
TEST_F(LearnedSegmenter, SequencePrintsTheColourTablesLineWithTheFirstVideo) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++)
        paths.push_back(writeVideo(dir, "v" + std::to_string(i), 10, kRows, kCols, 40 + i));
    std::string serial;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        dttest::ThreadCount tc(threads);
        for (auto& row : g_mask_lut)
            for (cv::Mat& lut : row) lut.release();
        VidSegm vs = *learned_;
        testing::internal::CaptureStdout();
        vs.segmentVideoSequence(paths, 4, 4, 5, 5, dir.path() + "/");
        const std::string out = dttest::maskTimes(testing::internal::GetCapturedStdout());
        const std::vector<std::string> lines = dttest::splitLines(out);
        const auto at = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        const long table = at("** building RGB tables **");
        ASSERT_LT(table, static_cast<long>(lines.size())) << out;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "** building RGB tables **"), 1);
        EXPECT_EQ(lines[table - 1], "");
        EXPECT_EQ(at("segmentation time for cur video is: <time>"), table + 1);
        EXPECT_EQ(lines[table + 2], "Segmenting: " + paths[1]);
        if (threads == 1) serial = out;
        EXPECT_EQ(out, serial);
    }
}

// A video that does not fit, or a first video that cannot be read, stops the sequence with the
// error and the lines of a serial run, on any number of threads, before any image is written.
TEST_F(LearnedSegmenter, SequenceRefusesVideosOfAnotherFrameSize) {
    TempDir dir;
    const std::string a = writeVideo(dir, "a", 10), b = writeVideo(dir, "b", 10, kRows + 4, kCols);
    const std::string c = writeVideo(dir, "c", 10), missing = dir.file("missing");
    struct Case {
        std::vector<std::string> paths;
        std::string error;  // a part of the message
    };
    const Case cases[] = {
        {{a, b, c}, b},
        {{missing, a, c}, "Unable to open descriptor file " + missing},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.paths[0]);
        std::string serialLines;
        for (int threads : {1, 4}) {
            dttest::ThreadCount tc(threads);
            VidSegm vs = *learned_;
            testing::internal::CaptureStdout();
            try {
                vs.segmentVideoSequence(k.paths, 4, 4, 5, 5, dir.path() + "/out");
                ADD_FAILURE() << "no error";
            } catch (const cv::Exception& e) {
                EXPECT_NE(e.err.find(k.error), std::string::npos) << e.err;
            }
            const std::string lines = dttest::maskTimes(testing::internal::GetCapturedStdout());
            EXPECT_EQ(lines.rfind("Segmenting: " + k.paths[0] + "\n", 0), 0u) << lines;
            if (threads == 1)
                serialLines = lines;
            EXPECT_EQ(lines, serialLines) << threads << " threads";
            EXPECT_FALSE(fs::exists(dir.path() + "/out0_segm")) << threads << " threads";
        }
    }
}

TEST_F(LearnedSegmenter, SequenceReportsLabelImagesThatCannotBeWritten) {
    TempDir dir;
    const std::string path = writeVideo(dir, "a", 9);
    VidSegm vs = *learned_;
    testing::internal::CaptureStdout();
    // The output folder's parent does not exist, so neither folder nor images can be made:
    // the first that cannot is named.
    EXPECT_CV_ERROR(vs.segmentVideoSequence({path}, 4, 4, 5, 5, dir.file("missing/")), dttest::kAnyCode,
                    dttest::containing("cannot make or open the folder " + dir.file("missing/0_segm") +
                                       ": No such file or directory"));
    testing::internal::GetCapturedStdout();
}

// The images show label 1 as 127 and label 2 as 255; label 3 and above are written as 0,
// like unlabelled pixels. A third component that copies the first with a larger weight takes
// over the first one's patches.
TEST_F(LearnedSegmenter, ImagesShowLabelsOneAndTwoOnly) {
    TempDir dir;
    const std::string path = writeVideo(dir, "v", 13);
    VidSegm vs = makeSegmenter(3);
    vs.dtm = learned_->dtm;
    vs.dtm.dt.push_back(vs.dtm.dt[0]);
    vs.dtm.alpha = {0.2, 0.5, 0.3};
    VidSegm direct = vs;
    cv::Mat labels;
    testing::internal::CaptureStdout();
    direct.labelVideo(MatVid::loaddat(path, "t"), 4, 4, 5, 5, labels);
    vs.segmentVideoSequence({path}, 4, 4, 5, 5, dir.path() + "/");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(labels.dims, 3);
    int count[4] = {0, 0, 0, 0};
    for (int m = 0; m < 13; m++) {
        char name[32];
        std::snprintf(name, sizeof(name), "0_segm/vid0_segm_%03d.png", m);
        const cv::Mat img = dttest::readGreyPng(dir.file(name));
        ASSERT_EQ(img.size(), cv::Size(kCols, kRows)) << name;
        for (int y = 0; y < img.rows; y++)
            for (int x = 0; x < img.cols; x++) {
                const int label = labels.at<uchar>(m, y, x);
                ASSERT_LE(label, 3);
                count[label]++;
                const int grey = label == 1 ? 127 : label == 2 ? 255 : 0;
                ASSERT_EQ(img.at<uchar>(y, x), grey) << name << " at " << y << ", " << x << ", label " << label;
            }
    }
    EXPECT_GT(count[3], 0) << "label 3 shows up";
    EXPECT_GT(count[2], 0) << "label 2 shows up";
}

TEST_F(LearnedSegmenter, LabelsWithoutOverlayAreTheVotedLabelVolume) {
    // Long enough for the in-place vote to run in several slabs of frames.
    const cv::Mat vid = generated(41);
    VidSegm withOverlay = *learned_, labelsOnly = *learned_;
    cv::Mat voted, labels;
    testing::internal::CaptureStdout();
    const cv::Mat overlay = withOverlay.segmentVideo(vid, 4, 4, 5, 3, voted);
    labelsOnly.labelVideo(vid, 4, 4, 5, 3, labels);
    const cv::Mat direct = withOverlay.maxvotefilt(withOverlay.segm_mask(), 5, 5, 3, withOverlay.K);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(linesStarting(out, {"segmentation time for cur video is: "}).size(), 2u);
    ASSERT_EQ(voted.dims, 3);
    ASSERT_EQ(voted.size[0], 41);
    EXPECT_EQ(cv::norm(voted.reshape(1, 1), direct.reshape(1, 1), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(labels.reshape(1, 1), voted.reshape(1, 1), cv::NORM_INF), 0.0);
    EXPECT_EQ(labelsOnly.allclasses, withOverlay.allclasses);
    EXPECT_EQ(overlay.size[0], 41);
}

TEST_F(LearnedSegmenter, InPlaceVoteIsTheBruteForceVoteOfTheFilledLabels) {
    // The label volume is voted over itself; every voxel must count the labels of the fill
    // as they were, also where its box reaches across the frames and rows voted before it.
    // Rows for several bands of tiles, frames for several passes; temporal boxes within a
    // pass, reaching further back than one, and beyond the whole volume.
    const cv::Mat vid = dtgen::makeRegionVideo(45, 40, kCols, kCols / 2, 6.0, 13).video;
    struct Case {
        int filtxy, filtz;
    };
    for (const Case& c : {Case{5, 5}, Case{3, 41}, Case{9, 2}, Case{1, 200}}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << "filter " << c.filtxy << "," << c.filtz << ", " << threads
                                              << " threads");
            dttest::ThreadCount tc(threads);
            VidSegm vs = *learned_;
            cv::Mat labels, filled;
            {
                dttest::StdoutCapture quiet;
                vs.labelVideo(vid, 4, 4, c.filtxy, c.filtz, labels);
                filled = vs.segm_mask();
            }
            ASSERT_EQ(filled.dims, 3);
            ASSERT_GT(cv::countNonZero(filled.reshape(1, 1) == 1), 0);
            ASSERT_GT(cv::countNonZero(filled.reshape(1, 1) == 2), 0);
            EXPECT_TRUE(dttest::sameBits(labels, dttest::oracleVote(filled, c.filtxy, c.filtxy, c.filtz, vs.K)));
        }
    }
}

// A sequence reads each video once, and sees it before its frames are used: the loading check
// is called once per video, in order, on any number of threads, and the images and lines are
// those of a serial run, also when fewer videos than threads are segmented at once.
TEST_F(LearnedSegmenter, SequenceLoadsEachVideoOnceWithTheSameImagesAtAnyWidth) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; i++)
        paths.push_back(writeVideo(dir, "v" + std::to_string(i), 9 + i, kRows, kCols, 60 + i));
    std::map<std::string, std::string> serialImages;
    std::string serialLines;
    struct Width {
        int threads, atOnce;
    };
    for (const Width w : {Width{1, 0}, Width{4, 0}, Width{4, 1}, Width{4, 2}}) {
        SCOPED_TRACE(::testing::Message() << w.threads << " threads, " << w.atOnce << " at once");
        dttest::ThreadCount tc(w.threads);
        const std::string out = dir.file("out" + std::to_string(w.threads) + "_" + std::to_string(w.atOnce)) + "/";
        fs::create_directories(out);
        std::vector<int> loaded;
        std::mutex mutex;
        SequenceOptions options;
        options.videosAtOnce = w.atOnce;
        options.checkLoaded = [&](int i, const std::string& path, const cv::Mat& vid) {
            std::lock_guard<std::mutex> lock(mutex);
            loaded.push_back(i);
            EXPECT_EQ(path, paths[i]);
            EXPECT_EQ(vid.size[0], 9 + i);
        };
        // The first fill of the colour tables prints a line: every run fills them.
        for (auto& row : g_mask_lut)
            for (cv::Mat& lut : row) lut.release();
        VidSegm vs = *learned_;
        testing::internal::CaptureStdout();
        vs.segmentVideoSequence(
            5, [&](int i) { return paths[i]; }, 4, 4, 5, 5, out, options);
        const std::string lines = dttest::maskTimes(testing::internal::GetCapturedStdout());
        EXPECT_EQ(loaded, (std::vector<int>{0, 1, 2, 3, 4}));
        const std::map<std::string, std::string> images = dttest::filesUnder(out);
        EXPECT_EQ(images.size(), 9u + 10 + 11 + 12 + 13);
        if (serialImages.empty()) {
            serialImages = images;
            serialLines = lines;
        }
        dttest::expectSameFiles(images, serialImages);
        EXPECT_EQ(lines, serialLines);
        EXPECT_EQ(vs.vidsize, cv::Point3i(kCols, kRows, 13 + 1)) << "the last video's working members";
    }
}

// No video to segment: a count of 0 or less, the lowest int included, names no video and
// writes nothing.
TEST_F(LearnedSegmenter, SequenceOfNoVideosDoesNothing) {
    TempDir dir;
    for (int count : {0, -1, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(count);
        VidSegm vs = *learned_;
        testing::internal::CaptureStdout();
        vs.segmentVideoSequence(
            count, [](int i) -> std::string { ADD_FAILURE() << "video " << i << " named"; return ""; }, 4, 4, 5, 5,
            dir.path() + "/");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// A video that the loading check refuses (replaced after the caller checked it), or that is
// too short to lend its context, stops the sequence there: the videos before it keep their
// images, it and those after it get none, on any number of threads.
TEST_F(LearnedSegmenter, SequenceStopsAtAVideoRefusedWhenLoaded) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; i++)
        paths.push_back(writeVideo(dir, "v" + std::to_string(i), 10, kRows, kCols, 70 + i));
    const std::string shortVideo = writeVideo(dir, "short", 2, kRows, kCols, 75);
    struct Case {
        const char* what;
        int stepz;
        std::function<std::string(int)> pathOf;
        std::function<void(int, const std::string&, const cv::Mat&)> check;
        std::string error;
        int imagesOf;  // videos that keep their images
    };
    const Case cases[] = {
        {"refused by the check", 4, [&](int i) { return paths[i]; },
         [](int i, const std::string& path, const cv::Mat&) {
             if (i == 2) DT_RAISE("video " + path + " changed");
         },
         "video " + paths[2] + " changed", 1},
        {"too short to lend its context", 2, [&](int i) { return i == 2 ? shortVideo : paths[i]; }, nullptr,
         "video " + shortVideo + " has 2 frames, fewer than the 3 it lends to each neighbour", 1},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", " << threads << " threads");
            dttest::ThreadCount tc(threads);
            const std::string out = dir.file(std::string("out") + std::to_string(threads) + c.what) + "/";
            fs::create_directories(out);
            SequenceOptions options;
            options.checkLoaded = c.check;
            VidSegm vs = *learned_;
            testing::internal::CaptureStdout();
            EXPECT_CV_ERROR(vs.segmentVideoSequence(4, c.pathOf, 4, c.stepz, 5, 5, out, options), dttest::kAnyCode,
                            dttest::containing(c.error));
            testing::internal::GetCapturedStdout();
            for (int v = 0; v < 4; v++)
                EXPECT_EQ(fs::exists(out + std::to_string(v) + "_segm"), v < c.imagesOf) << v;
        }
    }
}

// A failure to allocate names the video it was for; other errors pass unchanged.
TEST(VidSegmMemory, AllocationFailuresNameTheVideo) {
    const std::string video = "../data/vid7";
    EXPECT_CV_ERROR(dytex_detail::nameVideoInMemoryFailure(
                        video, [] { cv::error(cv::Error::StsNoMem, "cannot map 12 bytes", "f", "file", 1); }),
                    cv::Error::StsNoMem, dttest::containing("video ../data/vid7: cannot map 12 bytes"));
    EXPECT_CV_ERROR(dytex_detail::nameVideoInMemoryFailure(video, [] { throw std::bad_alloc(); }), dttest::kAnyCode,
                    dttest::containing("video ../data/vid7: out of memory"));
    EXPECT_CV_ERROR(dytex_detail::nameVideoInMemoryFailure(video, [] { DT_RAISE("other"); }), dttest::kAnyCode,
                    "other");
    // The large matrices' allocator reports a mapping it cannot make as out of memory.
    cv::MatAllocator* previous = useHugePagesForLargeMatrices();
    // 2^50 bytes: more than any address space. Two dimensions: a matrix of more keeps its sizes
    // in storage that a constructor which throws does not give back.
    EXPECT_CV_ERROR(cv::Mat(1 << 25, 1 << 25, CV_8U), cv::Error::StsNoMem, dttest::containing("cannot map "));
    cv::Mat::setDefaultAllocator(previous);
}

// The memory of a sequence: each video at once holds at least its volume and its labels; the
// run holds the video read ahead once more.
TEST_F(LearnedSegmenter, SequenceMemoryCountsVolumesAndLabels) {
    const VidSegm vs = *learned_;
    for (int elemBytes : {1, 8}) {
        const SequenceMemory m = vs.sequenceMemory(100, 576, 768, elemBytes, 4, 4, 5, 5);
        const double voxels = 100.0 * 576 * 768;
        EXPECT_GE(m.perVideo, voxels * (elemBytes + 1));
        EXPECT_LE(m.perVideo, voxels * (elemBytes + 1.5));
        EXPECT_GE(m.shared, voxels * elemBytes);
        // A step of one pixel and frame holds a label and a corner for almost every voxel.
        EXPECT_GE(vs.sequenceMemory(100, 576, 768, elemBytes, 1, 1, 5, 5).perVideo, voxels * (elemBytes + 1 + 20) * 0.9);
    }
}
