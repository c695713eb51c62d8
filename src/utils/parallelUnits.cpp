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
#include <vector>

#include "utils/cpuAccount.h"
#include "utils/orderedLines.h"
#include "utils/tsanOrder.h"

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
// Whether the calling thread runs the function of callOnceSharingWork itself (not a block of
// one of its loops): that call isolates its own work already.
thread_local bool tlsMakingOnce = false;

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
    // The CPU time of the loop's work goes to the account of the work that started it,
    // whichever thread does it.
    CpuAccount* const owner = currentCpuAccount();
    // What the caller did before the loop comes before every body, and every body before
    // the caller goes on (the order oneTBB keeps), told to a thread sanitizer (tsanOrder.h);
    // bodies are not ordered among themselves. Fresh storage per loop, so that no order of an
    // earlier loop carries over; the bodies take its address by value, in oneTBB's copy.
    const std::unique_ptr<char[]> order(new char[2]);
    const char* const before = order.get();
    const char* const after = before + 1;
    releaseTo(before);
    const OrderAtExit<acquireFrom> callerGoesOn(after);
    auto loop = [&, before, after] {
        acquireFrom(before);
        const OrderAtExit<releaseTo> loopDone(after);
        auto run = [&, before, after](const tbb::blocked_range<int>& r) {
            acquireFrom(before);
            const OrderAtExit<releaseTo> bodyDone(after);
            const bool outer = tlsInPool, outerMaking = tlsMakingOnce;
            tlsInPool = true;
            tlsMakingOnce = false;
            try {
                CpuCharge charge(owner);
                body(r.begin(), r.end());
            } catch (...) {
                tlsInPool = outer;
                tlsMakingOnce = outerMaking;
                throw;
            }
            tlsInPool = outer;
            tlsMakingOnce = outerMaking;
        };
        if (oneOnly)
            tbb::parallel_for(tbb::blocked_range<int>(0, count, 1), run, tbb::simple_partitioner());
        else
            tbb::parallel_for(tbb::blocked_range<int>(0, count), run);
    };
    if (tlsInPool && tlsMakingOnce) {
        // Not isolated again: the threads waiting for the call take part in this loop.
        loop();
    } else if (tlsInPool) {
        // Isolated: while the calling thread waits for this loop, it runs only this loop's
        // work, never a unit of an outer loop, so that the units in flight (each holding its
        // buffers) stay as many as the threads.
        tbb::this_task_arena::isolate(loop);
    } else {
        const std::shared_ptr<tbb::task_arena> arena = poolArena();
        arena->execute(loop);
    }
}

// Redirects the calling thread's progress() to a unit's stream for the unit's lifetime.
class ProgressRedirect {
public:
    explicit ProgressRedirect(std::ostream& sink) : previous_(tlsProgress) { tlsProgress = &sink; }
    ~ProgressRedirect() { tlsProgress = previous_; }
    ProgressRedirect(const ProgressRedirect&) = delete;
    ProgressRedirect& operator=(const ProgressRedirect&) = delete;

private:
    std::ostream* previous_;
};

// Records the failures of units: the lowest-numbered one is the failure of a serial run.
class FirstFailure {
public:
    void record(int i, std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i < unit_) {
            unit_ = i;
            error_ = e;
        }
    }

    // Whether a unit numbered below i has failed: a serial run would not have reached i.
    bool before(int i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return unit_ < i;
    }

    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    int unit_ = INT_MAX;
    std::exception_ptr error_;
};

// Runs unit i as a parallel unit: its lines go to `stream`, its CPU time to an account of its
// own within `parent`. Returns its failure, if any.
std::exception_ptr runParallelUnit(const std::function<void(int)>& unit, int i, std::ostream& stream,
                                   CpuAccount* parent) {
    CpuAccount account(parent);
    try {
        ProgressRedirect redirect(stream);
        ParallelUnitMark mark;
        CpuCharge charge(&account);
        unit(i);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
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
    OrderedLines lines(count, out);
    FirstFailure failure;
    CpuAccount* const parent = currentCpuAccount();
    // One task per unit: the units are coarse and of uneven cost, so the scheduler balances them.
    // Each task takes the next unit in unit order, whichever task the scheduler runs first, so
    // that units start in order (a unit may rely on every earlier one having started).
    std::atomic<int> next(0);
    runInPool(count, true, [&](int start, int end) {
        for (int k = start; k < end; k++) {
            const int i = next++;
            if (failure.before(i)) continue;
            UnitLines stream(lines, i);
            const std::exception_ptr error = runParallelUnit(unit, i, stream, parent);
            if (error) failure.record(i, error);
            lines.complete(i, error != nullptr);
        }
    });
    failure.rethrow();
}

void runUnitsInOrder(int count, const std::function<void(int)>& unit) {
    runUnitsInOrder(count, unit, progress());
}

void runUnitsWithOrderedFinish(int count, const std::function<void(int)>& unit,
                               const std::function<void(int)>& finish) {
    // Units run in waves of twice the thread count: the results waiting for their finish stay
    // that few, and no thread ever waits inside the pool for a unit that its own stack may hold.
    // With one thread each finish follows its own unit, as in a plain loop.
    const int threads = std::max(1, cv::getNumThreads());
    if (threads == 1 || count == 1) {
        for (int i = 0; i < count; i++) {
            unit(i);
            finish(i);
        }
        return;
    }
    // A finish prints as the last part of its unit: the unit after it writes straight through
    // once that finish has returned.
    OrderedLines lines(count, progress());
    CpuAccount* const parent = currentCpuAccount();
    std::mutex mutex;  // guards what follows
    std::vector<std::exception_ptr> error(count);
    std::vector<char> done(count, 0);
    int nextFinish = 0;
    bool finishing = false;  // a thread runs the finishes that are due
    std::exception_ptr failure;
    const int wave = 2 * threads;
    for (int first = 0; first < count && !failure; first += wave) {
        const int size = std::min(wave, count - first);
        // Each task takes the next unit in unit order, as in runUnitsInOrder: a unit may wait
        // for the one before it to reach a point, which has then started on another thread.
        std::atomic<int> next(first);
        runInPool(size, true, [&](int start, int end) {
            for (int k = start; k < end; k++) {
                const int i = next++;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (failure) return;  // a serial run stopped before this unit
                }
                UnitLines stream(lines, i);
                const std::exception_ptr unitError = runParallelUnit(unit, i, stream, parent);
                std::unique_lock<std::mutex> lock(mutex);
                error[i] = unitError;
                done[i] = 1;
                // The thread whose unit lets the next finish run takes on the finishes that are
                // due, one after another; a thread that finds one at work leaves them to it.
                if (finishing) continue;
                finishing = true;
                while (!failure && nextFinish < count && done[nextFinish]) {
                    const int f = nextFinish;
                    std::exception_ptr finishError = error[f];
                    lock.unlock();
                    if (!finishError) {
                        UnitLines finishStream(lines, f);
                        try {
                            ProgressRedirect redirect(finishStream);
                            CpuCharge charge(parent);
                            finish(f);
                        } catch (...) {
                            finishError = std::current_exception();
                        }
                    }
                    lines.complete(f, finishError != nullptr);
                    lock.lock();
                    if (finishError) failure = finishError;
                    nextFinish++;
                }
                finishing = false;
            }
        });
    }
    if (failure) std::rethrow_exception(failure);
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

void callOnceSharingWork(tbb::collaborative_once_flag& flag, const std::function<void()>& make) {
    // A make that returned comes before every call's return (told to a thread sanitizer,
    // tsanOrder.h).
    const OrderAtExit<acquireFrom> callerGoesOn(&flag);
    tbb::collaborative_call_once(flag, [&] {
        // The call already isolates this thread and its helpers to make's work; an isolation of
        // make's own loops would shut the helpers out of them.
        const bool outer = tlsMakingOnce;
        tlsMakingOnce = true;
        try {
            make();
        } catch (...) {
            tlsMakingOnce = outer;
            throw;
        }
        tlsMakingOnce = outer;
        releaseTo(&flag);
    });
}

namespace {

// The scratch slots of the living threads. Never destroyed: threads may end after the
// statics have gone.
struct ScratchSlots {
    std::mutex mutex;
    std::vector<parallel_units_detail::ScratchSlot*> slots;
};

ScratchSlots& scratchSlots() {
    static ScratchSlots* const all = new ScratchSlots;
    return *all;
}

}  // namespace

parallel_units_detail::ScratchSlot::ScratchSlot() {
    ScratchSlots& all = scratchSlots();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.slots.push_back(this);
    listed_ = true;
}

parallel_units_detail::ScratchSlot::~ScratchSlot() { leave(); }

void parallel_units_detail::ScratchSlot::leave() {
    ScratchSlots& all = scratchSlots();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (!listed_) return;
    all.slots.erase(std::find(all.slots.begin(), all.slots.end(), this));
    listed_ = false;
}

void releaseThreadScratch() {
    ScratchSlots& all = scratchSlots();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (parallel_units_detail::ScratchSlot* slot : all.slots) slot->release();
}
