#pragma once
#include <sys/types.h>

#include <opencv2/core.hpp>
#include <ostream>
#include <string>

// Element type of every working matrix: 64-bit floating point.
#ifndef OPT_MAT_TYPE
#define OPT_MAT_TYPE CV_64F
#endif

// CPU-time timer in milliseconds of the work done between timerOn and timerOff (user plus
// system time on Linux, elapsed clock time on Windows): the process's time, or inside a unit
// of work that runs beside others (parallelUnits.h) the unit's time on every thread, its nested
// loops included. One start mark per thread: a new timerOn restarts it, timerOff keeps it.
void timerOn();
int timerOff();
// The same CPU time in microseconds so far, for differences (a timer of its own, which leaves
// the start mark of timerOn alone).
long long cpuMicroseconds();
// Prints "Elapsed Time: <timerOff()/1000.0> seconds".
void timerPrint();

#ifndef _WIN32
struct rusage;  // <sys/resource.h>, needed only where the timers are read
// Milliseconds of user plus system time between two resource-usage readings:
// 1000 * (seconds difference) + (microseconds difference) / 1000, in 32-bit arithmetic.
int timerElapsedMs(const struct rusage& start, const struct rusage& now);
#endif

// Process-wide processor-clock timer in seconds, with one start mark for the process.
void timer_start();
double timer_stop();
void timer_print();

// Fatal exit: writes `error` to standard output, waits for two characters of standard
// input when it is a terminal (an interactive user presses Enter twice) and ends the
// process with status 1.
[[noreturn]] void exitWithError(const std::string& error);

// 1 when `opt` occurs in `str` as a contiguous substring, else 0.
int checkOptionInStr(std::string str, std::string opt);

// Splits `str` at the first occurrence of `del`: `key` is what comes before it, `valuestr`
// what comes after the delimiter's first character (so use one-character delimiters).
// Without the delimiter, `key` is the whole text and `valuestr` is empty.
void strtok2(std::string str, std::string del, std::string& key, std::string& valuestr);

// In place: column j of `m` times element j of `w` (w read as a flat row-major list of
// doubles). Requires m.cols == w.rows*w.cols.
void scaleCols(cv::Mat& m, const cv::Mat& w);
// In place: row i of `m` times element i of `w`. Requires m.rows == w.rows*w.cols.
void scaleRows(cv::Mat& m, const cv::Mat& w);

// (M + M') / 2 for a square CV_64F M, exactly symmetric.
cv::Mat symmetricPart(const cv::Mat& M);

// Unbiased sample variance of every element of a three-dimensional volume of doubles (any
// strides). One element gives NaN, none gives -0.0.
double computeVariance3dDouble(cv::Mat input);

// One line on standard output describing the dimensions, sizes, steps, address and type
// code of `m`.
void dumpMatSize(const cv::Mat& m);

// "[:]" for cv::Range::all(), else "[start:end]".
std::ostream& operator<<(std::ostream& output, const cv::Range& r);
