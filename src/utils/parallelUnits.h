#pragma once
// Independent units of work spread over the cores, with results and printed lines identical to
// a one-thread run.
//
// The number of threads follows OpenCV's setting (cv::setNumThreads). Progress lines go to
// progress(): standard output, except inside a unit of runUnitsInOrder, where they are kept
// per unit and written out in unit order, each unit's lines as soon as every earlier unit has
// finished. Nested runs inside a unit run within that unit's share of the thread pool (the
// backend schedules them without oversubscribing) and their lines join the unit's own.
#include <functional>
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

// Runs unit(0) ... unit(count - 1) in parallel and finish(i) in unit order: finish(i) runs
// once units 0 ... i have finished and finish(i - 1) has returned, one finish at a time, on
// one of the threads that run the units. Results that units keep for their finish are so
// combined in unit order, the same for any number of threads; a unit starts only when fewer
// than twice as many units as threads have finished ahead of the first unfinished one, so
// that the results waiting for their finish stay bounded. When a unit or a finish fails, the
// finishes stop before it and the exception of the lowest-numbered failing unit is rethrown;
// units after a failed one are not started. Units must not print.
void runUnitsWithOrderedFinish(int count, const std::function<void(int)>& unit,
                               const std::function<void(int)>& finish);

// Calls block(begin, end) in parallel for the consecutive blocks of blockSize items (the last
// one shorter) that cover [0, total). The boundaries depend only on total and blockSize, so
// per-block results combined in block order are the same for any number of threads. Blocks
// must not print.
void forEachBlock(int total, int blockSize, const std::function<void(int, int)>& block);
