// Whole segmentation of one generated 240 x 320 x 100 video with plover's default
// parameters: learning the mixture from the video's patches, then labelling, label fill,
// majority vote and overlay. Counters give the seconds spent in each stage.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "dtgen/regionVideo.h"
#include "dytex/VidSegm.h"
#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"
#include "video/vidutils.h"

namespace {

// plover's defaults: window 5 x 5 x 5, step 4 x 4 x 4, zero-mean patches, no variance test,
// K = 2, n = 2, regularisation 50, vote window 5 x 5 x 5.
VidSegm defaultSegmenter() { return VidSegm(5, 5, 4, 4, PatchOptions::NORM_ZM, 0.0, 2, 2, 50.0, 0, 0); }

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Progress lines of learning and labelling are not part of what is measured.
class QuietStdout {
public:
    QuietStdout() : old_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~QuietStdout() { std::cout.rdbuf(old_); }

private:
    std::ostringstream sink_;
    std::streambuf* old_;
};

}  // namespace

static void BM_SegmentVideo240x320x100(benchmark::State& state) {
    const int frames = 100, rows = 240, cols = 320;
    const dtgen::RegionVideo rv = dtgen::makeRegionVideo(frames, rows, cols, cols / 2, 6.0, 1);
    const std::string dir = (std::filesystem::temp_directory_path() / "dtcore-bench-segm").string();
    {
        QuietStdout quiet;
        MatVid::savedat(dir, rv.video, "unsigned_1", "", "");
    }
    double learn = 0, label = 0, extract = 0, fillVote = 0, overlayTime = 0;
    for (auto _ : state) {
        QuietStdout quiet;
        VidSegm vs = defaultSegmenter();
        auto t0 = std::chrono::steady_clock::now();
        vs.learnDTM(dir, false);
        const double tLearn = seconds(t0);

        t0 = std::chrono::steady_clock::now();
        cv::Mat mask;
        const cv::Mat overlay = vs.segmentVideo(rv.video, 4, 4, 5, 5, mask);
        const double tLabel = seconds(t0);
        benchmark::DoNotOptimize(overlay.data);
        state.SetIterationTime(tLearn + tLabel);
        learn += tLearn;
        label += tLabel;

        // Stages again on their own (not in the iteration time), to show where the time
        // goes: patch extraction of learning, label fill and vote, overlay.
        t0 = std::chrono::steady_clock::now();
        const PatchBatchExtractor pbe(rv.video, vs.popt, cv::Range::all(), cv::Range::all(), cv::Range::all());
        benchmark::DoNotOptimize(pbe.patches.data());
        extract += seconds(t0);

        t0 = std::chrono::steady_clock::now();
        const cv::Mat raw = vs.segm_mask();
        benchmark::DoNotOptimize(vs.maxvotefilt(raw, 5, 5, 5, 2).data);
        fillVote += seconds(t0);

        t0 = std::chrono::steady_clock::now();
        cv::Mat colours;
        colorMask(rv.video, mask, colours, 1);
        overlayTime += seconds(t0);
    }
    std::filesystem::remove_all(dir);
    const double n = static_cast<double>(state.iterations());
    state.counters["learn_s"] = learn / n;
    state.counters["segment_s"] = label / n;
    state.counters["extract_s"] = extract / n;
    state.counters["fill_vote_s"] = fillVote / n;
    state.counters["overlay_s"] = overlayTime / n;
    state.counters["voxels"] =
        benchmark::Counter(double(frames) * rows * cols, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SegmentVideo240x320x100)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
