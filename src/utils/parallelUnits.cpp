#include "utils/parallelUnits.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

thread_local std::ostream* tlsProgress = nullptr;
// Whether the calling thread runs a unit that shares the cores with other units.
thread_local bool tlsInParallelUnit = false;

// Marks the calling thread as running a parallel unit for the unit's lifetime.
class ParallelUnitMark {
public:
    ParallelUnitMark() : previous_(tlsInParallelUnit) { tlsInParallelUnit = true; }
    ~ParallelUnitMark() { tlsInParallelUnit = previous_; }
    ParallelUnitMark(const ParallelUnitMark&) = delete;
    ParallelUnitMark& operator=(const ParallelUnitMark&) = delete;

private:
    bool previous_;
};

// Whether the calling thread runs inside a loop of runInPool.
thread_local bool tlsInPool = false;

// The arena of OpenCV's current thread count, made again when that count changes.
std::shared_ptr<tbb::task_arena> poolArena() {
    static std::mutex mutex;
    static std::shared_ptr<tbb::task_arena> arena;
    const int threads = std::max(1, cv::getNumThreads());
    std::lock_guard<std::mutex> lock(mutex);
    if (!arena || arena->max_concurrency() != threads)
        arena = std::make_shared<tbb::task_arena>(threads);
    return arena;
}

// Calls body(begin, end) over ranges covering [0, count) on oneTBB, in an arena of OpenCV's
// thread count. cv::parallel_for_ runs a call made inside another one serially, whereas a
// loop started here from inside a running loop shares the same workers with it, so nested
// units and blocks all spread over the cores without adding threads. oneOnly: one index per
// call (coarse units of uneven cost, balanced by the scheduler).
void runInPool(int count, bool oneOnly, const std::function<void(int, int)>& body) {
    auto loop = [&] {
        auto run = [&](const tbb::blocked_range<int>& r) {
            const bool outer = tlsInPool;
            tlsInPool = true;
            try {
                body(r.begin(), r.end());
            } catch (...) {
                tlsInPool = outer;
                throw;
            }
            tlsInPool = outer;
        };
        if (oneOnly)
            tbb::parallel_for(tbb::blocked_range<int>(0, count, 1), run, tbb::simple_partitioner());
        else
            tbb::parallel_for(tbb::blocked_range<int>(0, count), run);
    };
    if (tlsInPool) {
        // Isolated: while the calling thread waits for this loop, it runs only this loop's
        // work, never a unit of an outer loop, so that the units in flight (each holding its
        // buffers) stay as many as the threads.
        tbb::this_task_arena::isolate(loop);
    } else {
        const std::shared_ptr<tbb::task_arena> arena = poolArena();
        arena->execute(loop);
    }
}

// Redirects the calling thread's progress() to a unit's buffer for the unit's lifetime.
class ProgressRedirect {
public:
    explicit ProgressRedirect(std::ostream& sink) : previous_(tlsProgress) { tlsProgress = &sink; }
    ~ProgressRedirect() { tlsProgress = previous_; }
    ProgressRedirect(const ProgressRedirect&) = delete;
    ProgressRedirect& operator=(const ProgressRedirect&) = delete;

private:
    std::ostream* previous_;
};

// The units' buffered lines, written out in unit order as the units finish.
class OrderedSink {
public:
    OrderedSink(int count, std::ostream& out) : out_(out), text_(count), done_(count, 0) {}

    // Records unit i's lines and writes every finished unit from the first unwritten one on,
    // up to and including a failed unit (a serial run prints its lines before it stops).
    void finish(int i, std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_[i] = std::move(text);
        done_[i] = 1;
        while (next_ < static_cast<int>(done_.size()) && done_[next_] && next_ <= firstFailed_) {
            out_ << text_[next_];
            std::string().swap(text_[next_]);
            next_++;
        }
        out_.flush();
    }

    void fail(int i, std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i < firstFailed_) {
            firstFailed_ = i;
            error_ = e;
        }
    }

    // Whether a unit numbered below i has failed: a serial run would not have reached i.
    bool failedBefore(int i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstFailed_ < i;
    }

    void rethrowIfFailed() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::ostream& out_;
    std::mutex mutex_;
    std::vector<std::string> text_;
    std::vector<char> done_;
    int next_ = 0;
    int firstFailed_ = INT_MAX;
    std::exception_ptr error_;
};

}  // namespace

void applyThreadCountFromEnvironment() {
    const char* value = std::getenv("OPENCV_FOR_THREADS_NUM");
    if (value == nullptr) return;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (errno == 0 && end != value && *end == '\0' && n > 0 && n <= INT_MAX)
        cv::setNumThreads(static_cast<int>(n));
}

std::ostream& progress() { return tlsProgress != nullptr ? *tlsProgress : std::cout; }

bool inParallelUnit() { return tlsInParallelUnit; }

void runUnitsInOrder(int count, const std::function<void(int)>& unit, std::ostream& out) {
    if (count <= 0) return;
    if (std::min(count, cv::getNumThreads()) <= 1) {
        // One at a time: the lines go out as they come, and the parallel loops inside a unit
        // keep the cores to themselves.
        ProgressRedirect redirect(out);
        for (int i = 0; i < count; i++) unit(i);
        return;
    }
    OrderedSink sink(count, out);
    // One task per unit: the units are coarse and of uneven cost, so the scheduler balances them.
    // Each task takes the next unit in unit order, whichever task the scheduler runs first, so
    // that units start in order (a unit may rely on every earlier one having started).
    std::atomic<int> next(0);
    runInPool(count, true, [&](int start, int end) {
        for (int k = start; k < end; k++) {
            const int i = next++;
            if (sink.failedBefore(i)) continue;
            std::ostringstream lines;
            try {
                ProgressRedirect redirect(lines);
                ParallelUnitMark mark;
                unit(i);
            } catch (...) {
                sink.fail(i, std::current_exception());
            }
            sink.finish(i, lines.str());
        }
    });
    sink.rethrowIfFailed();
}

void runUnitsInOrder(int count, const std::function<void(int)>& unit) {
    runUnitsInOrder(count, unit, progress());
}

void runUnitsWithOrderedFinish(int count, const std::function<void(int)>& unit,
                               const std::function<void(int)>& finish) {
    // Units run in waves of twice the thread count and each wave's finishes follow it in unit
    // order: the results waiting for their finish stay that few, and no thread ever waits inside
    // the pool for a unit that its own stack may hold.
    // With one thread each finish follows its own unit, as in a plain loop.
    const int threads = std::max(1, cv::getNumThreads());
    if (threads == 1 || count == 1) {
        for (int i = 0; i < count; i++) {
            unit(i);
            finish(i);
        }
        return;
    }
    // Each unit's progress() lines are kept until its finish and written just before it.
    const int wave = 2 * threads;
    std::vector<std::exception_ptr> error(wave);
    std::vector<std::string> lines(wave);
    std::ostream& out = progress();
    for (int first = 0; first < count; first += wave) {
        const int size = std::min(wave, count - first);
        std::fill(error.begin(), error.end(), nullptr);
        runInPool(size, true, [&](int start, int end) {
            for (int k = start; k < end; k++) {
                std::ostringstream text;
                try {
                    ProgressRedirect redirect(text);
                    ParallelUnitMark mark;
                    unit(first + k);
                } catch (...) {
                    error[k] = std::current_exception();
                }
                lines[k] = text.str();
            }
        });
        for (int k = 0; k < size; k++) {
            out << lines[k];
            std::string().swap(lines[k]);
            out.flush();
            if (error[k]) std::rethrow_exception(error[k]);
            finish(first + k);
        }
    }
}

void forEachBlock(int total, int blockSize, const std::function<void(int, int)>& block) {
    CV_Assert(blockSize > 0);
    if (total <= 0) return;
    const int blocks = (total - 1) / blockSize + 1;
    runInPool(blocks, false, [&](int first, int last) {
        for (int b = first; b < last; b++) {
            const int begin = b * blockSize;
            block(begin, begin + std::min(blockSize, total - begin));
        }
    });
}
