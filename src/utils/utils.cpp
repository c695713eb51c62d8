#include "utils/utils.h"

#include "platInd/platInd.h"
#include "utils/cpuAccount.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdlib>
#include <ctime>
#include <iostream>

namespace {
#ifndef _WIN32
// The calling thread's start mark: the CPU time of its unit of work at its last timerOn, or
// outside units the resource usage of the process.
struct TimerMark {
    bool inUnit = false;
    long long unitNanoseconds = 0;
    struct rusage start {};
};
thread_local TimerMark _timer_mark;
#else
thread_local clock_t _timer_clockstart;  // clock() at the calling thread's last timerOn (Windows build)
#endif
clock_t _timer_starttime;      // clock() at the last timer_start

// The elements of `w` as one contiguous row-major list of doubles (a header over `w`
// itself unless it is a strided view).
cv::Mat flatWeights(const cv::Mat& w) {
    CV_Assert(w.empty() || w.type() == CV_64F);
    return w.isContinuous() ? w : w.clone();
}
}  // namespace

#ifndef _WIN32
int timerElapsedMs(const struct rusage& start, const struct rusage& now) {
    // The microsecond difference may be negative when a field wrapped into the next
    // second; the sum still gives the right number of milliseconds.
    const int ds = static_cast<int>(now.ru_utime.tv_sec - start.ru_utime.tv_sec) +
                   static_cast<int>(now.ru_stime.tv_sec - start.ru_stime.tv_sec);
    const int dus = static_cast<int>(now.ru_utime.tv_usec - start.ru_utime.tv_usec) +
                    static_cast<int>(now.ru_stime.tv_usec - start.ru_stime.tv_usec);
    return 1000 * ds + dus / 1000;
}

// A unit that runs beside others has its own CPU time, summed over the threads that work for
// it; outside units the process's time is the work's.
void timerOn() {
    const long long unit = currentAccountCpuNanoseconds();
    _timer_mark.inUnit = unit >= 0;
    if (_timer_mark.inUnit)
        _timer_mark.unitNanoseconds = unit;
    else
        getrusage(RUSAGE_SELF, &_timer_mark.start);
}

int timerOff() {
    if (_timer_mark.inUnit)
        return static_cast<int>((currentAccountCpuNanoseconds() - _timer_mark.unitNanoseconds) / 1000000);
    struct rusage now;
    getrusage(RUSAGE_SELF, &now);
    return timerElapsedMs(_timer_mark.start, now);
}

long long cpuMicroseconds() {
    const long long unit = currentAccountCpuNanoseconds();
    if (unit >= 0) return unit / 1000;
    struct rusage now;
    getrusage(RUSAGE_SELF, &now);
    return (static_cast<long long>(now.ru_utime.tv_sec) + now.ru_stime.tv_sec) * 1000000LL + now.ru_utime.tv_usec +
           now.ru_stime.tv_usec;
}
#else
void timerOn() { _timer_clockstart = clock(); }

int timerOff() {
    return static_cast<int>(static_cast<double>(clock() - _timer_clockstart) / CLOCKS_PER_SEC * 1000);
}

long long cpuMicroseconds() { return static_cast<long long>(static_cast<double>(clock()) / CLOCKS_PER_SEC * 1e6); }
#endif

void timerPrint() {
    const int t = timerOff();
    std::cout << "Elapsed Time: " << t / 1000.0 << " seconds\n";
}

void timer_start() { _timer_starttime = clock(); }

// clock() ticks a million times per second on Linux.
double timer_stop() { return (clock() - _timer_starttime) / 1000000.0; }

void timer_print() { std::cout << "Elapsed Time: " << timer_stop() << " seconds\n"; }

void exitWithError(const std::string& error) {
    std::cout << error;
    // The wait lets a user at a terminal read the message. Under a pipeline or a job runner,
    // standard input may stay open without anyone to answer, so there is no wait.
    if (PlatInd::inputIsTerminal()) {
        // Standard input is tied to standard output, so the message is flushed before the wait.
        std::cin.get();
        std::cin.get();
    }
    std::exit(1);
}

int checkOptionInStr(std::string str, std::string opt) {
    return str.find(opt) != std::string::npos ? 1 : 0;
}

void strtok2(std::string str, std::string del, std::string& key, std::string& valuestr) {
    const std::size_t p = str.find(del);
    if (p == std::string::npos) {
        key = str;
        valuestr = "";
        return;
    }
    key = str.substr(0, p);
    valuestr = str.substr(p + 1);
}

void scaleCols(cv::Mat& m, const cv::Mat& w) {
    CV_Assert(m.cols == w.rows*w.cols);
    const cv::Mat wflat = flatWeights(w);
    const double* wp = wflat.ptr<double>();
    if (m.type() == CV_64F) {
        for (int i = 0; i < m.rows; i++) {
            double* row = m.ptr<double>(i);
            for (int j = 0; j < m.cols; j++) row[j] *= wp[j];
        }
        return;
    }
    // Other element types go through the scaled conversion (rounded and saturated).
    for (int j = 0; j < m.cols; j++) {
        cv::Mat col = m.col(j);
        col.convertTo(col, -1, wp[j]);
    }
}

void scaleRows(cv::Mat& m, const cv::Mat& w) {
    CV_Assert(m.rows == w.rows*w.cols);
    const cv::Mat wflat = flatWeights(w);
    const double* wp = wflat.ptr<double>();
    for (int i = 0; i < m.rows; i++) {
        if (m.type() == CV_64F) {
            double* row = m.ptr<double>(i);
            for (int j = 0; j < m.cols; j++) row[j] *= wp[i];
        } else {
            cv::Mat r = m.row(i);
            r.convertTo(r, -1, wp[i]);
        }
    }
}

cv::Mat symmetricPart(const cv::Mat& M) {
    CV_Assert(M.rows == M.cols && M.type() == CV_64F);
    cv::Mat S(M.rows, M.cols, CV_64F);
    for (int i = 0; i < M.rows; i++)
        for (int j = 0; j <= i; j++)
            S.at<double>(i, j) = S.at<double>(j, i) = 0.5 * (M.at<double>(i, j) + M.at<double>(j, i));
    return S;
}

double computeVariance3dDouble(cv::Mat input) {
    CV_Assert(input.empty() || (input.dims == 3 && input.type() == CV_64F));
    const int F = input.empty() ? 0 : input.size[0];
    const int R = input.empty() ? 0 : input.size[1];
    const int C = input.empty() ? 0 : input.size[2];
    auto at = [&](int f, int r, int c) {
        return *reinterpret_cast<const double*>(input.data + f * input.step[0] + r * input.step[1] +
                                                c * input.step[2]);
    };
    // Two passes (mean, then squared deviations) for accuracy on large offsets.
    double sum = 0;
    long long N = 0;
    for (int f = 0; f < F; f++)
        for (int r = 0; r < R; r++)
            for (int c = 0; c < C; c++) {
                sum += at(f, r, c);
                N++;
            }
    const double mean = sum / N;
    double ss = 0;
    for (int f = 0; f < F; f++)
        for (int r = 0; r < R; r++)
            for (int c = 0; c < C; c++) {
                const double d = at(f, r, c) - mean;
                ss += d * d;
            }
    return ss / (N - 1);
}

void dumpMatSize(const cv::Mat& m) {
    std::cout << "dims=" << m.dims << " (" << m.rows << " x " << m.cols << ")" << " :: size:";
    for (int i = 0; i < m.dims; i++) std::cout << m.size[i] << " ";
    std::cout << ":: step: ";
    for (int i = 0; i < m.dims; i++) std::cout << m.step[i] << " ";
    std::cout << ":: addr: " << static_cast<const void*>(m.data) << ":: type: " << m.type() << "\n";
}

std::ostream& operator<<(std::ostream& output, const cv::Range& r) {
    if (r == cv::Range::all()) return output << "[:]";
    return output << "[" << r.start << ":" << r.end << "]";
}
