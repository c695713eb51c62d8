#include "utils/parallelUnits.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

thread_local std::ostream* tlsProgress = nullptr;
// Whether the calling thread runs a unit that shares the cores with other units.
thread_local bool tlsInParallelUnit = false;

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
    const int workers = std::min(count, cv::getNumThreads());
    if (workers <= 1) {
        // One at a time: the lines go out as they come, and the parallel loops inside a
        // unit keep the cores to themselves.
        ProgressRedirect redirect(out);
        for (int i = 0; i < count; i++) unit(i);
        return;
    }
    OrderedSink sink(count, out);
    // Each worker takes the next unit as soon as it is free: units are coarse and of uneven
    // cost, and a unit handed out in a batch with a long one would wait for it. Units start
    // in unit order, so their lines can be written early. Parallel loops inside a unit run
    // on the unit's own thread (OpenCV runs nested parallel regions serially).
    std::atomic<int> next(0);
    cv::parallel_for_(
        cv::Range(0, workers),
        [&](const cv::Range& range) {
            for (int w = range.start; w < range.end; w++)
                for (int i = next++; i < count; i = next++) {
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
        },
        workers);
    sink.rethrowIfFailed();
}

void runUnitsInOrder(int count, const std::function<void(int)>& unit) {
    runUnitsInOrder(count, unit, progress());
}

void forEachBlock(int total, int blockSize, const std::function<void(int, int)>& block) {
    CV_Assert(blockSize > 0);
    if (total <= 0) return;
    const int blocks = (total - 1) / blockSize + 1;
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; b++) {
            const int begin = b * blockSize;
            block(begin, begin + std::min(blockSize, total - begin));
        }
    });
}
