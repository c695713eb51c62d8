#include "utils/parallelUnits.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

thread_local std::ostream* tlsProgress = nullptr;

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

// Finishes of units in unit order as the units complete: finish(i) runs once units 0 .. i
// have completed, up to the first failed unit. With finishFailed the failed unit's finish runs
// too (a serial run prints its lines before it stops). One thread at a time runs the finishes
// that are due, outside the lock, so that the threads completing other units meanwhile go on
// to their next units instead of waiting.
class OrderedFinish {
public:
    // At most `ahead` units past the first unfinished one start.
    OrderedFinish(int count, const std::function<void(int)>& finish, bool finishFailed,
                  int ahead = INT_MAX)
        : finish_(finish), finishFailed_(finishFailed), ahead_(ahead), done_(count, 0) {}

    // Waits until unit i may start; false when a unit before it has failed (a serial run
    // would not have reached it).
    bool mayStart(int i) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return firstFailed_ < i || i - next_ < ahead_; });
        return firstFailed_ >= i;
    }

    // Records that unit i completed (failed when e is set) and runs the finishes now due
    // unless another thread is running them.
    void complete(int i, std::exception_ptr e) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (e) fail(i, e);
        done_[i] = 1;
        if (finishing_) return;  // that thread will find unit i done
        finishing_ = true;
        while (due()) {
            const int next = next_;
            lock.unlock();
            std::exception_ptr error;
            try {
                finish_(next);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error) fail(next, error);
            next_++;
            room_.notify_all();
        }
        finishing_ = false;
    }

    void rethrowIfFailed() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    // Whether the next finish may run (the lock held).
    bool due() const {
        return next_ < static_cast<int>(done_.size()) && done_[next_] &&
               (next_ < firstFailed_ || (next_ == firstFailed_ && finishFailed_));
    }
    void fail(int i, std::exception_ptr e) {
        if (i < firstFailed_) {
            firstFailed_ = i;
            error_ = e;
            room_.notify_all();
        }
    }

    const std::function<void(int)>& finish_;
    const bool finishFailed_;
    const int ahead_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::vector<char> done_;
    int next_ = 0;
    bool finishing_ = false;
    int firstFailed_ = INT_MAX;
    std::exception_ptr error_;
};

// Runs the units in parallel. The threads take the units in unit order, one at a time, so
// that the units finish roughly in order: few completed units wait for an earlier one to
// finish, and the results they keep until their finish stay few.
void runOrdered(int count, const std::function<void(int)>& unit, OrderedFinish& order) {
    const int stripes = std::min(count, std::max(1, cv::getNumThreads()));
    std::atomic<int> next(0);
    cv::parallel_for_(
        cv::Range(0, stripes),
        [&](const cv::Range& range) {
            for (int s = range.start; s < range.end; s++)
                for (int i = next++; i < count; i = next++) {
                    if (!order.mayStart(i)) continue;
                    std::exception_ptr error;
                    try {
                        unit(i);
                    } catch (...) {
                        error = std::current_exception();
                    }
                    order.complete(i, error);
                }
        },
        stripes);
    order.rethrowIfFailed();
}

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

void runUnitsInOrder(int count, const std::function<void(int)>& unit, std::ostream& out) {
    if (count <= 0) return;
    // Each unit's lines, written out and dropped by its finish.
    std::vector<std::string> text(count);
    const std::function<void(int)> write = [&](int i) {
        out << text[i];
        out.flush();
        std::string().swap(text[i]);
    };
    OrderedFinish order(count, write, true);
    runOrdered(
        count,
        [&](int i) {
            std::ostringstream lines;
            try {
                ProgressRedirect redirect(lines);
                unit(i);
            } catch (...) {
                text[i] = lines.str();
                throw;
            }
            text[i] = lines.str();
        },
        order);
}

void runUnitsInOrder(int count, const std::function<void(int)>& unit) {
    runUnitsInOrder(count, unit, progress());
}

void runUnitsWithOrderedFinish(int count, const std::function<void(int)>& unit,
                               const std::function<void(int)>& finish) {
    if (count <= 0) return;
    // Units wait rather than run far ahead of the first unfinished one, so that the results
    // waiting for their finish stay bounded by the number of threads.
    OrderedFinish order(count, finish, false, 2 * std::max(1, cv::getNumThreads()));
    runOrdered(count, unit, order);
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
