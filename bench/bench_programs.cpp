// Learning and reduction at the shapes of the experiments, on one core. The programs learn a
// base mixture from the few patches of one video over long windows, and reduce a handful of
// base mixtures: each model's per-step work dominates there, not the work per sequence that
// bench_em and bench_hem measure over thousands of sequences.
//
//   kestrel: 11 x 11 x 75 videos, 5 x 5 x 75 patches at step 2 (16 sequences of 75 frames),
//            K = 4, n = 10; the codebook pools the base mixtures of 4 videos (16 components)
//            and reduces them to 16 along 1, 2, 4, 8, 16.
//   heron:   23 x 23 x 20 videos, 7 x 7 x 20 patches at step 4 (25 sequences of 20 frames),
//            K = 16, n = 10; a tag mixture reduces one video's base mixture to 8 along
//            1, 2, 4, 8.
// The videos are band videos of the textures the generated trees use. BM_LearnBaseMixture
// learns one base mixture as the programs do (from the video file, growing 1, 2, 4, ..., K);
// BM_ReduceBaseMixtures makes one reduction with the programs' options. "FLOPS" and
// "peak_share" count every E-step of the run (workCounts.h), "EStepsPerRun" the E-steps.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "demos/common/baseMixtures.h"
#include "demos/heron/heronPaths.h"
#include "demos/kestrel/kestrelPaths.h"
#include "dtgen/regionVideo.h"
#include "dytex/DytexMix.h"
#include "dytex/HEMOptions.h"
#include "peak.h"
#include "threads.h"
#include "video/MatVid.h"
#include "workCounts.h"

namespace {

struct ProgramShape {
    demos::BaseMixtureSettings base;
    int frames, rows, cols;          // of a video
    std::vector<dtgen::Wave> waves;  // one video per wave, one texture each
    int reducedK;                    // components of the reduction of their pooled mixtures
};

const ProgramShape& shape(int program) {
    static const ProgramShape kestrelShape{
        {kestrel::winxy, kestrel::winz, kestrel::stepxy, kestrel::stepz, kestrel::bkvar, kestrel::baseK,
         kestrel::baseN, kestrel::baseReg},
        75,
        11,
        11,
        {{0.90, 0.00, 0.35, 50.0}, {0.00, 1.10, 1.30, 50.0}, {0.60, -0.60, 2.20, 50.0}, {-0.40, 1.40, 0.80, 50.0}},
        kestrel::codewords};
    static const ProgramShape heronShape{{heron::winxy, heron::winz, heron::stepxy, heron::stepz, heron::bkvar,
                                          heron::baseK, heron::baseN, heron::baseReg},
                                         20,
                                         23,
                                         23,
                                         {{0.90, 0.00, 0.35, 50.0}},
                                         heron::tagK};
    return program == 0 ? kestrelShape : heronShape;
}

const char* programName(int program) { return program == 0 ? "kestrel" : "heron"; }

// The videos of a shape, written as the programs read them, in a temporary folder.
std::vector<std::string> writeVideos(int program) {
    const ProgramShape& s = shape(program);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (std::string("dtcore-bench-") + programName(program));
    std::filesystem::create_directories(dir);
    cv::RNG rng(9);
    std::vector<std::string> paths;
    for (size_t v = 0; v < s.waves.size(); ++v) {
        const std::string path = (dir / ("video" + std::to_string(v))).string();
        MatVid::savedat(path, dtgen::bandVideo({s.waves[v]}, s.frames, s.rows, s.cols, 3.0, rng), "unsigned_1", "",
                        "");
        paths.push_back(path);
    }
    return paths;
}

const std::vector<std::string>& videos(int program) {
    static const std::vector<std::string> kestrelVideos = writeVideos(0), heronVideos = writeVideos(1);
    return program == 0 ? kestrelVideos : heronVideos;
}

// Learns the base mixture of a video as the programs do; counts the flops of its E-steps.
DytexMix learnBase(int program, const std::string& video, double& flops, int& esteps) {
    const ProgramShape& s = shape(program);
    VidSegm learner = demos::baseMixtureLearner(s.base);
    bench::QuietCout quiet;
    learner.learnDTM(video, false);
    const std::string progress = quiet.sink.str();
    const size_t at = progress.find("Found Patches: ");
    const int N = std::stoi(progress.substr(at + 15));
    const int m = s.base.winxy * s.base.winxy;
    bench::forEachEStep(progress, [&](int K) {
        flops += bench::emIterationFlops(N, s.base.winz, K, m, s.base.n);
        ++esteps;
    });
    return learner.dtm;
}

// The mixture a reduction starts from: the base mixtures of the shape's videos, each weight
// divided by the number of videos (as pooling does with weights that sum to 1).
const DytexMix& pooledBases(int program) {
    static DytexMix pooled[2];
    DytexMix& p = pooled[program];
    if (p.dt.empty()) {
        bench::OneThread one;
        double flops = 0;
        int esteps = 0;
        for (const std::string& video : videos(program)) {
            const DytexMix base = learnBase(program, video, flops, esteps);
            if (p.dt.empty()) p.opt = base.opt;
            for (size_t j = 0; j < base.dt.size(); ++j) {
                p.dt.push_back(base.dt[j]);
                p.alpha.push_back(base.alpha[j] / videos(program).size());
            }
        }
    }
    return p;
}

HEMOptions reductionOptions(int K) {
    HEMOptions hopt(K,
                    DytexRegOptions(CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_MIN, 0.01,
                                    CovMatrix::COV_REG_MIN, 0.01, CovMatrix::COV_REG_ADD, 0.999),
                    1e-4, DytexOptions::NONZERO_YMEAN, HEMOptions::COMPACT);
    for (int k = 1; k <= K; k *= 2) hopt.splitOpt.sched.push_back(k);
    return hopt;
}

void BM_LearnBaseMixture(benchmark::State& state) {
    const int program = static_cast<int>(state.range(0));
    state.SetLabel(programName(program));
    const std::string& video = videos(program).front();
    const bench::OneThread one;
    double flops = 0;
    int esteps = 0;
    for (auto _ : state) benchmark::DoNotOptimize(learnBase(program, video, flops, esteps).alpha.data());
    bench::setRateCounters(state, flops / state.iterations());
    state.counters["EStepsPerRun"] = benchmark::Counter(esteps, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LearnBaseMixture)->ArgName("program")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReduceBaseMixtures(benchmark::State& state) {
    const int program = static_cast<int>(state.range(0));
    state.SetLabel(programName(program));
    const DytexMix& pooled = pooledBases(program);
    const ProgramShape& s = shape(program);
    const HEMOptions hopt = reductionOptions(s.reducedK);
    const bench::OneThread one;
    double flops = 0;
    int esteps = 0;
    for (auto _ : state) {
        bench::QuietCout quiet;
        DytexMix base = pooled;
        const DytexMix reduced = base.reduceWithSplitting(hopt);
        benchmark::DoNotOptimize(reduced.alpha.data());
        bench::forEachEStep(quiet.sink.str(), [&](int Kr) {
            flops += bench::hemIterationFlops(static_cast<double>(pooled.dt.size()), Kr, s.base.n,
                                              s.base.winxy * s.base.winxy, hopt.tau);
            ++esteps;
        });
    }
    bench::setRateCounters(state, flops / state.iterations());
    state.counters["EStepsPerRun"] = benchmark::Counter(esteps, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReduceBaseMixtures)->ArgName("program")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
