#pragma once
// Independent units of work spread over the cores, with results and printed lines identical to
// a one-thread run.
//
// The number of threads follows OpenCV's setting (cv::setNumThreads). Progress lines go to
// progress(): standard output, except inside a unit of runUnitsInOrder, where they are kept
// per unit and written out in unit order, each unit's lines as soon as every earlier unit has
// finished. Parallel loops and nested runs inside a unit run on the unit's own thread (OpenCV
// runs a parallel region nested in another one serially, so nothing oversubscribes the
// cores), and their lines join the unit's own.
#include <functional>
#include <ostream>

// Sets OpenCV's thread count from the environment variable OPENCV_FOR_THREADS_NUM when it
// holds a positive integer; this OpenCV build's TBB backend does not read it by itself.
// Every program calls it first.
void applyThreadCountFromEnvironment();

// Where the calling thread prints progress lines.
std::ostream& progress();

// Runs unit(0) ... unit(count - 1) in parallel, each started by the next free thread in unit
// order. Each unit's progress() lines are written to `out` in unit order. With one thread,
// or one unit, the units run one after another on the calling thread, their lines written
// as they come, and parallel loops inside them may use every thread. When units fail, the
// exception of the lowest-numbered failing unit is rethrown after the lines of the units up
// to it are written (the lines a serial run would have printed before it stopped); units
// after a failed one are not started, and the lines of those already running are dropped.
void runUnitsInOrder(int count, const std::function<void(int)>& unit, std::ostream& out);
void runUnitsInOrder(int count, const std::function<void(int)>& unit);

// Whether the calling thread runs a unit of runUnitsInOrder beside other units: all of the
// unit's work is then done on this thread.
bool inParallelUnit();

// Calls block(begin, end) in parallel for the consecutive blocks of blockSize items (the last
// one shorter) that cover [0, total). The boundaries depend only on total and blockSize, so
// per-block results combined in block order are the same for any number of threads. Blocks
// must not print.
void forEachBlock(int total, int blockSize, const std::function<void(int, int)>& block);
