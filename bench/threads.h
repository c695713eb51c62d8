#pragma once
// The thread count of a scaling benchmark: OpenCV's setting for the benchmark's lifetime, taken
// from its argument, and the thread counts every scaling benchmark runs at.
#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

namespace bench {

class ThreadCount {
public:
    explicit ThreadCount(const benchmark::State& state) : saved_(cv::getNumThreads()) {
        cv::setNumThreads(static_cast<int>(state.range(0)));
    }
    ~ThreadCount() { cv::setNumThreads(saved_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int saved_;
};

// 1, 2, 4 and 8 threads, timed on the wall clock.
inline void threadCounts(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
}

}  // namespace bench
