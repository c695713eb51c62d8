#include "utils/parallelUnits.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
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
// too (a serial run prints its lines before it stops).
class OrderedFinish {
public:
    OrderedFinish(int count, const std::function<void(int)>& finish, bool finishFailed)
        : finish_(finish), finishFailed_(finishFailed), done_(count, 0) {}

    // Records that unit i completed (failed when e is set) and runs every finish now due.
    void complete(int i, std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (e) fail(i, e);
        done_[i] = 1;
        while (next_ < static_cast<int>(done_.size()) && done_[next_] &&
               (next_ < firstFailed_ || (next_ == firstFailed_ && finishFailed_))) {
            try {
                finish_(next_);
            } catch (...) {
                fail(next_, std::current_exception());
            }
            next_++;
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
    void fail(int i, std::exception_ptr e) {
        if (i < firstFailed_) {
            firstFailed_ = i;
            error_ = e;
        }
    }

    const std::function<void(int)>& finish_;
    const bool finishFailed_;
    std::mutex mutex_;
    std::vector<char> done_;
    int next_ = 0;
    int firstFailed_ = INT_MAX;
    std::exception_ptr error_;
};

// Runs the units in parallel, one stripe per unit: the units are coarse and of uneven cost,
// so the backend balances them.
void runOrdered(int count, const std::function<void(int)>& unit, OrderedFinish& order) {
    cv::parallel_for_(
        cv::Range(0, count),
        [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; i++) {
                if (order.failedBefore(i)) continue;
                std::exception_ptr error;
                try {
                    unit(i);
                } catch (...) {
                    error = std::current_exception();
                }
                order.complete(i, error);
            }
        },
        count);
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
    OrderedFinish order(count, finish, false);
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
