#pragma once
// Working storage of the HEM statistics, kept by a reduction across its iterations.
//
// Every iteration builds new statistics (the reduced components change in each M-step), but
// their working arrays have the same shapes from one iteration to the next. They live in
// buffers that grow to the largest size asked for and are then reused, so that the iterations
// of a reduction allocate nothing for them: one buffer for what a pass shares (the constants
// of the reduced components), one for each block of base components in work (taken from the
// workspace of the thread that runs the block), and one for the weighted sums of each block
// until they are added in order. Their number follows the threads, not the number of base
// components. The buffers are aligned like Eigen's own
// matrices: the order in which vectorised sums meet the elements depends on the alignment of
// their storage, and a fixed alignment keeps results the same from run to run.
//
// The base components stay the same through a reduction, and so do the moments of their
// states: each block of them keeps its moments here, made in the first pass and again only
// when a pass brings other base components or other shapes.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "dytex/hem/Lanes.h"

namespace dytex_detail {

using Buffer = std::vector<double, Eigen::aligned_allocator<double>>;

// Buffers lent to one caller at a time; safe to use from several threads at once.
class BufferPool {
public:
    // A buffer of at least `doubles` values, uninitialised, until it is given back.
    Buffer* take(size_t doubles) {
        Buffer* b = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (idle.empty()) {
                buffers.push_back(std::make_unique<Buffer>());
                idle.push_back(buffers.back().get());
            }
            b = idle.back();
            idle.pop_back();
        }
        if (b->size() < doubles) b->resize(doubles);
        return b;
    }
    void giveBack(Buffer* b) {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(b);
    }
    // Buffers made so far: the most that were lent at once.
    size_t made() const {
        std::lock_guard<std::mutex> lock(mutex);
        return buffers.size();
    }

private:
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<Buffer*> idle;
};

// A buffer of a pool, given back when the loan ends (at the end of its scope, or when another
// loan or none is assigned to it), on every path out, errors included.
class BufferLoan {
public:
    BufferLoan() = default;
    BufferLoan(BufferPool& pool, size_t doubles) : pool_(&pool), buffer_(pool.take(doubles)) {}
    BufferLoan(BufferLoan&& other) noexcept : pool_(other.pool_), buffer_(other.buffer_) { other.buffer_ = nullptr; }
    BufferLoan& operator=(BufferLoan&& other) noexcept {
        if (this != &other) {
            end();
            pool_ = other.pool_;
            buffer_ = other.buffer_;
            other.buffer_ = nullptr;
        }
        return *this;
    }
    BufferLoan(const BufferLoan&) = delete;
    BufferLoan& operator=(const BufferLoan&) = delete;
    ~BufferLoan() { end(); }

    explicit operator bool() const { return buffer_ != nullptr; }
    Buffer& operator*() const { return *buffer_; }
    Buffer* operator->() const { return buffer_; }

private:
    void end() {
        if (buffer_) pool_->giveBack(buffer_);
        buffer_ = nullptr;
    }

    BufferPool* pool_ = nullptr;
    Buffer* buffer_ = nullptr;
};

// The cubes of the statistics' caches ({frames, rows, cols}, CV_64F), kept from one statistics
// object to the next: making them anew in every iteration costs more than filling them, in
// zeroing and page faults. Safe to use from several threads at once.
class CubeStash {
public:
    // A cube of zeros: one given back before with these dimensions, or a new one.
    cv::Mat take(int frames, int rows, int cols);
    // Keeps `cube` for a later take when the caller's header is its only one; releases it.
    void giveBack(cv::Mat& cube);

private:
    std::mutex mutex;
    std::vector<cv::Mat> idle;
};

// The base components of one block and the moments of their states, as EstatsBlock lays them
// out, with the shapes they were made for.
struct BaseMoments {
    Buffer data;
    PerLane r1{}, utnorm{}, Ut_init{};  // kept with data (EstatsBlock's members of those names)
    int n = -1, m = -1, tau = -1;       // -1: nothing kept yet
    bool useYmean = false;
};

class HemWorkspace {
public:
    // At least `doubles` values of the shared storage, uninitialised. Growing moves it.
    double* reserveShared(size_t doubles) {
        if (shared.size() < doubles) shared.resize(doubles);
        return shared.data();
    }

    // The kept moments of block b (base components b kLanes ..); one pass's blocks each use
    // their own, so several threads may hold different ones at once. Call baseBlocks first.
    BaseMoments& baseMoments(int b) { return *bases[b]; }
    // Makes room for the moments of `count` blocks, keeping those already there.
    void baseBlocks(int count) {
        while (static_cast<int>(bases.size()) < count) bases.push_back(std::make_unique<BaseMoments>());
    }

    BufferPool blocks;  // a block of base components in work on this workspace's thread
    BufferPool sums;    // a block's weighted sums, until they are added in order
    CubeStash cubes;    // the caches of the reduced components

    // Set while a statistics object uses the storage: two never share it at once.
    bool inUse = false;

private:
    Buffer shared;
    std::vector<std::unique_ptr<BaseMoments>> bases;
};

// The calling thread's workspace, kept across the iterations and the reductions that the
// thread runs, one at a time, until releaseThreadScratch frees it: a run reuses the storage of
// the runs before it instead of allocating and faulting it in again.
HemWorkspace& threadWorkspace();

// The calling thread's storage for the steps of the statistics that hold their work only
// while they run and start no parallel work meanwhile: the lane caches of saveCache, the lane
// work of the reduced constants and the pair work of a block. One storage serves them all,
// since a thread runs one of them at a time.
// At least `doubles` values, aligned like Buffer, holding whatever the last step left;
// a larger request moves it. Kept until releaseThreadScratch.
double* threadStorage(size_t doubles);

}  // namespace dytex_detail
