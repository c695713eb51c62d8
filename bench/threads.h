#pragma once
// Thread counts of the benchmarks, set explicitly whatever OPENCV_FOR_THREADS_NUM says: a
// scaling benchmark's from its argument, a per-core benchmark's (one that reports its share of
// one core's peak without a thread argument) to one.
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

// One thread for the lifetime of a per-core benchmark, so that "peak_share" is the share of
// the core it runs on.
class OneThread {
public:
    OneThread() : saved_(cv::getNumThreads()) { cv::setNumThreads(1); }
    ~OneThread() { cv::setNumThreads(saved_); }
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;

private:
    int saved_;
};

// 1, 2, 4 and 8 threads, timed on the wall clock.
inline void threadCounts(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
}

}  // namespace bench
