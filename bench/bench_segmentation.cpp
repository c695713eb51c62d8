// Whole segmentation of one generated 240 x 320 x 100 video with plover's default
// parameters, large matrices on huge pages as plover runs: learning the mixture from the
// video's patches, then labelling, label fill, majority vote and overlay. Counters give the
// seconds spent in each stage and the time per voxel. BM_LabelWindows measures the
// labelling alone (every temporal window's patch cube scored by the learned mixture)
// against the core's peak.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dtgen/regionVideo.h"
#include "dytex/VidSegm.h"
#include "peak.h"
#include "threads.h"
#include "utils/hugePages.h"
#include "video/MatVid.h"
#include "video/PatchBatchExtractor.h"
#include "video/PatchWindowWalk.h"
#include "video/vidutils.h"

namespace {

const int kFrames = 100, kRows = 240, kCols = 320;
const double kVoxels = double(kFrames) * kRows * kCols;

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

// Large matrices on huge pages while the object lives, as in plover.
class HugePages {
public:
    HugePages() : previous_(useHugePagesForLargeMatrices()) {}
    ~HugePages() { cv::Mat::setDefaultAllocator(previous_); }

private:
    cv::MatAllocator* previous_;
};

const dtgen::RegionVideo& regionVideo() {
    static const dtgen::RegionVideo rv = dtgen::makeRegionVideo(kFrames, kRows, kCols, kCols / 2, 6.0, 1);
    return rv;
}

// The video written as plover's input, learned from by a default segmenter.
struct Learned {
    VidSegm vs = defaultSegmenter();
    double learnSeconds = 0;
    Learned() {
        const std::string dir = (std::filesystem::temp_directory_path() / "dtcore-bench-segm").string();
        QuietStdout quiet;
        MatVid::savedat(dir, regionVideo().video, "unsigned_1", "", "");
        const auto t0 = std::chrono::steady_clock::now();
        vs.learnDTM(dir, false);
        learnSeconds = seconds(t0);
        std::filesystem::remove_all(dir);
    }
};

}  // namespace

static void BM_SegmentVideo240x320x100(benchmark::State& state) {
    const bench::ThreadCount threads(state);
    HugePages huge;
    double learn = 0, label = 0, extract = 0, fillVote = 0, overlayTime = 0;
    for (auto _ : state) {
        Learned learned;
        VidSegm& vs = learned.vs;
        QuietStdout quiet;
        auto t0 = std::chrono::steady_clock::now();
        cv::Mat mask;
        const cv::Mat overlay = vs.segmentVideo(regionVideo().video, 4, 4, 5, 5, mask);
        const double tLabel = seconds(t0);
        benchmark::DoNotOptimize(overlay.data);
        state.SetIterationTime(learned.learnSeconds + tLabel);
        learn += learned.learnSeconds;
        label += tLabel;

        // Stages again on their own (not in the iteration time), to show where the time
        // goes: patch extraction of learning, label fill and vote, overlay.
        t0 = std::chrono::steady_clock::now();
        const PatchBatchExtractor pbe(regionVideo().video, vs.popt, cv::Range::all(), cv::Range::all(),
                                      cv::Range::all(), PatchBatchExtractor::CUBE_ONLY);
        benchmark::DoNotOptimize(pbe.Ycube.data);
        extract += seconds(t0);

        t0 = std::chrono::steady_clock::now();
        const cv::Mat raw = vs.segm_mask();
        benchmark::DoNotOptimize(vs.maxvotefilt(raw, 5, 5, 5, 2).data);
        fillVote += seconds(t0);

        t0 = std::chrono::steady_clock::now();
        cv::Mat colours;
        colorMask(regionVideo().video, mask, colours, 1);
        overlayTime += seconds(t0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["learn_s"] = learn / n;
    state.counters["segment_s"] = label / n;
    state.counters["extract_s"] = extract / n;
    state.counters["fill_vote_s"] = fillVote / n;
    state.counters["overlay_s"] = overlayTime / n;
    state.counters["s_per_voxel"] =
        benchmark::Counter(kVoxels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Manual time is wall time: learning and labelling as measured by the steady clock.
BENCHMARK(BM_SegmentVideo240x320x100)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime()
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8);

static void BM_LabelWindows240x320x100(benchmark::State& state) {
    const bench::ThreadCount threads(state);
    HugePages huge;
    static Learned learned;
    VidSegm& vs = learned.vs;
    const PatchOptions opt = vs.popt;
    const int tau = opt.win.z, m = opt.win.x * opt.win.y;
    vs.dtm.setupKFB(tau);
    cv::Mat storage;
    std::vector<int> labels;
    double sequences = 0;
    for (auto _ : state) {
        labels.clear();
        sequences = 0;
        PatchWindowWalk walk(regionVideo().video, opt);
        while (walk.next()) {
            if (walk.accepted() == 0) continue;
            cv::Mat cube = patchCubeIn(storage, tau, m, walk.accepted());
            walk.writeAccepted(cube, 0);
            vs.dtm.getClasses(cube, labels);
            sequences += walk.accepted();
        }
        benchmark::DoNotOptimize(labels.data());
    }
    // Cached scoring per sequence frame and component: innovation (2mn), gain update (2mn),
    // inverse-covariance product and quadratic form (2m^2 + 2m), state prediction (2n^2).
    const double M = m, N = vs.dtm.opt.n, K = static_cast<double>(vs.dtm.dt.size());
    bench::setRateCounters(state, sequences * tau * K * (4 * M * N + 2 * M * M + 2 * M + 2 * N * N));
    state.counters["s_per_voxel"] =
        benchmark::Counter(kVoxels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["patches"] = sequences;
}
BENCHMARK(BM_LabelWindows240x320x100)->Unit(benchmark::kMillisecond)->Apply(bench::threadCounts);

// plover's segmentation of a sequence of three such videos with the learned mixture: videos
// and their temporal windows as parallel units, context frames, label fill, vote and the
// label images written. The learning is not timed.
static void BM_SegmentSequence3x240x320x100(benchmark::State& state) {
    const bench::ThreadCount threads(state);
    HugePages huge;
    static Learned learned;
    const std::string dir = (std::filesystem::temp_directory_path() / "dtcore-bench-sequence").string();
    std::vector<std::string> paths;
    std::filesystem::create_directories(dir);
    {
        QuietStdout quiet;
        for (int i = 0; i < 3; i++) {
            paths.push_back(dir + "/vid" + std::to_string(i));
            MatVid::savedat(paths.back(), regionVideo().video, "unsigned_1", "", "");
        }
    }
    for (auto _ : state) {
        VidSegm vs = learned.vs;
        QuietStdout quiet;
        vs.segmentVideoSequence(paths, 4, 4, 5, 5, dir + "/out");
    }
    std::filesystem::remove_all(dir);
    state.counters["s_per_voxel"] = benchmark::Counter(
        3 * kVoxels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SegmentSequence3x240x320x100)->Unit(benchmark::kMillisecond)->Apply(bench::threadCounts);
