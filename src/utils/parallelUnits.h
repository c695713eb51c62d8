#pragma once
// Independent units of work spread over the cores, with results and printed lines identical to
// a one-thread run.
//
// The number of threads follows OpenCV's setting (cv::setNumThreads). Progress lines go to
// progress(): standard output, except inside a unit of runUnitsInOrder, where they go out in
// unit order as they are printed: the earliest unfinished unit writes straight through, and
// each later unit holds its lines until every earlier one has finished. Units and blocks run
// on oneTBB in an arena of that many threads; runs nested inside a unit or block share the same
// workers (no threads added) and their lines join the unit's own. The CPU time that a unit's
// work takes on any thread, its nested loops included, is counted as the unit's (the CPU-time
// timers of utils.h read it).
#include <tbb/collaborative_call_once.h>

#include <functional>
#include <memory>
#include <ostream>

// Sets OpenCV's thread count from the environment variable OPENCV_FOR_THREADS_NUM when it
// holds a positive integer; this OpenCV build's TBB backend does not read it by itself.
// Every program calls it first.
void applyThreadCountFromEnvironment();

// Where the calling thread prints progress lines.
std::ostream& progress();

// Runs unit(0) ... unit(count - 1) in parallel. Each unit's progress() lines are written to
// `out` in unit order, the earliest unfinished unit's as they are printed. When units fail,
// the exception of the lowest-numbered failing unit is rethrown after the lines of the units
// up to it are written (the lines a serial run would have printed before it stopped); units
// after a failed one are not started, and the lines of those already running are dropped.
void runUnitsInOrder(int count, const std::function<void(int)>& unit, std::ostream& out);
void runUnitsInOrder(int count, const std::function<void(int)>& unit);

// Whether the calling thread runs a unit of runUnitsInOrder beside other units.
bool inParallelUnit();

// Runs unit(0) ... unit(count - 1) in parallel, started in unit order, and finish(i) in unit
// order: finish(i) runs
// once units 0 ... i have finished and finish(i - 1) has returned, one finish at a time, on
// the thread whose unit finished last of those. Results that units keep for their finish are
// so combined in unit order, the same for any number of threads, and fewer than twice as many
// units as threads wait for their finish. The progress() lines of a unit and then of its finish
// are written in unit order, so that lines and finishes come in the order of a serial run; the
// earliest unit whose finish has not run writes straight through. When a unit or a finish
// fails, the finishes stop before it and its exception is rethrown after its lines (the
// lowest-numbered failing unit's).
void runUnitsWithOrderedFinish(int count, const std::function<void(int)>& unit,
                               const std::function<void(int)>& finish);

// Calls block(begin, end) in parallel for the consecutive blocks of blockSize items (the last
// one shorter) that cover [0, total). The boundaries depend only on total and blockSize, so
// per-block results combined in block order are the same for any number of threads. Blocks
// must not print.
void forEachBlock(int total, int blockSize, const std::function<void(int, int)>& block);

// Calls make() once for `flag` (tbb::collaborative_once_flag), like
// tbb::collaborative_call_once: the threads that call it while make runs wait for it and work on
// make's own parallel loops meanwhile, and none of them starts other work (the call isolates
// them to make's loops). A make that throws leaves the flag unset for the next caller.
void callOnceSharingWork(tbb::collaborative_once_flag& flag, const std::function<void()>& make);

namespace parallel_units_detail {
// One thread's scratch of one type, listed while the thread lives so that
// releaseThreadScratch reaches the scratch of every thread.
class ScratchSlot {
public:
    ScratchSlot();
    virtual ~ScratchSlot();
    ScratchSlot(const ScratchSlot&) = delete;
    ScratchSlot& operator=(const ScratchSlot&) = delete;
    virtual void release() = 0;

protected:
    // Takes the slot off the list; a derived slot calls it first in its destructor, so that
    // releaseThreadScratch never reaches a slot being destroyed.
    void leave();

private:
    bool listed_ = false;
};
}  // namespace parallel_units_detail

// The calling thread's scratch of type Scratch, built from `shape` (Scratch(shape)) on first
// use and kept for later calls with an equal shape, so that blocks reuse their buffers instead
// of allocating them: one scratch per thread and type whatever the number of blocks. Only
// for bodies that run no parallel work while they hold the scratch (a thread waiting on
// nested work may start another block that would take the same scratch).
template <class Scratch, class Shape>
Scratch& threadScratch(const Shape& shape) {
    struct Slot : parallel_units_detail::ScratchSlot {
        std::unique_ptr<Scratch> scratch;
        Shape held{};
        ~Slot() override { leave(); }
        void release() override { scratch.reset(); }
    };
    thread_local Slot slot;
    if (!slot.scratch || !(slot.held == shape)) {
        slot.scratch.reset();  // the old one goes before the new one is made
        slot.scratch = std::make_unique<Scratch>(shape);
        slot.held = shape;
    }
    return *slot.scratch;
}

// Frees the scratch of every thread (threadScratch); the next use makes it again. A stage of
// a program keeps its threads' scratch to its end, and the next stage, which works on other
// shapes or none, would otherwise carry it beside its own. Only while no thread holds a
// scratch: between a program's stages, when no parallel work runs.
void releaseThreadScratch();
