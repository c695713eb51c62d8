#pragma once
// Independent units of work spread over the cores, with results and printed lines identical to
// a one-thread run.
//
// The number of threads follows OpenCV's setting (cv::setNumThreads). Progress lines go to
// progress(): standard output, except inside a unit of runUnitsInOrder, where they are kept
// per unit and written out in unit order, each unit's lines as soon as every earlier unit has
// finished. Units and blocks run on oneTBB in an arena of that many threads; runs nested inside
// a unit or block share the same workers (no threads added) and their lines join the unit's own.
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
// `out` in unit order. When units fail, the exception of the lowest-numbered failing unit is
// rethrown after the lines of the units up to it are written (the lines a serial run would
// have printed before it stopped); units after a failed one are not started, and the lines
// of those already running are dropped.
void runUnitsInOrder(int count, const std::function<void(int)>& unit, std::ostream& out);
void runUnitsInOrder(int count, const std::function<void(int)>& unit);

// Whether the calling thread runs a unit of runUnitsInOrder beside other units.
bool inParallelUnit();

// Runs unit(0) ... unit(count - 1) in parallel and finish(i) in unit order: finish(i) runs
// once units 0 ... i have finished and finish(i - 1) has returned, one finish at a time, on
// the calling thread. Results that units keep for their finish are so combined in unit order,
// the same for any number of threads, and fewer than twice as many units as threads wait for
// their finish. Each unit's progress() lines are written just before its finish, so the lines
// and the finishes come in the order of a serial run. When a unit or a finish fails, the
// finishes stop before it and its exception is rethrown after its lines (the lowest-numbered
// failing unit's).
void runUnitsWithOrderedFinish(int count, const std::function<void(int)>& unit,
                               const std::function<void(int)>& finish);

// Calls block(begin, end) in parallel for the consecutive blocks of blockSize items (the last
// one shorter) that cover [0, total). The boundaries depend only on total and blockSize, so
// per-block results combined in block order are the same for any number of threads. Blocks
// must not print.
void forEachBlock(int total, int blockSize, const std::function<void(int, int)>& block);

// The calling thread's scratch of type Scratch, built from `shape` (Scratch(shape)) on first
// use and kept for later calls with an equal shape, so that blocks reuse their buffers instead
// of allocating them: one scratch per thread and type whatever the number of blocks. Only
// for bodies that run no parallel work while they hold the scratch (a thread waiting on
// nested work may start another block that would take the same scratch).
template <class Scratch, class Shape>
Scratch& threadScratch(const Shape& shape) {
    thread_local std::unique_ptr<Scratch> scratch;
    thread_local Shape held{};
    if (!scratch || !(held == shape)) {
        scratch = std::make_unique<Scratch>(shape);
        held = shape;
    }
    return *scratch;
}
