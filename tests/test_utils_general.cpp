#include "utils/utils.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include <opencv2/core/utility.hpp>
#include <tbb/global_control.h>

#include "support/CvErrorCheck.h"
#include "support/NaiveLinAlg.h"
#include "support/ThreadCount.h"
#include "utils/parallelUnits.h"

namespace {
struct rusage usage(long us, long ums, long ss, long sms) {
    struct rusage r {};
    r.ru_utime.tv_sec = us;
    r.ru_utime.tv_usec = ums;
    r.ru_stime.tv_sec = ss;
    r.ru_stime.tv_usec = sms;
    return r;
}

// Burns CPU for about `ms` milliseconds of process time.
void spin(int ms) {
    const clock_t end = clock() + static_cast<clock_t>(ms) * CLOCKS_PER_SEC / 1000;
    volatile double x = 0;
    while (clock() < end) x = x + 1;
}

// Burns `ms` milliseconds of the calling thread's own CPU time, however busy its core.
void burnThreadCpu(int ms) {
    const auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1000000000LL + t.tv_nsec;
    };
    const long long end = now() + ms * 1000000LL;
    volatile double x = 0;
    while (now() < end) x = x + 1;
}
}  // namespace

TEST(Timers, ElapsedMillisecondsFromTwoReadings) {
    struct Case {
        struct rusage start, now;
        int ms;
    } cases[] = {
        {usage(1, 900000, 0, 0), usage(2, 300000, 0, 0), 400},           // microseconds wrapped
        {usage(1, 0, 3, 500000), usage(1, 999, 4, 250000), 751},         // 1000 - 249001/1000
        {usage(0, 0, 0, 0), usage(0, 1999, 0, 0), 1},                    // truncated
        {usage(5, 999999, 5, 999999), usage(6, 0, 6, 0), 1},             // 2000 - 1999: truncated toward 0
    };
    for (const Case& c : cases) EXPECT_EQ(timerElapsedMs(c.start, c.now), c.ms);
}

TEST(Timers, MeasureProcessTimeFromOneStart) {
    timerOn();
    timer_start();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // sleeping is not CPU time
    EXPECT_LT(timerOff(), 100);
    EXPECT_LT(timer_stop(), 0.1);
    spin(120);
    const int first = timerOff();
    EXPECT_GE(first, 100);
    spin(30);
    EXPECT_GE(timerOff(), first + 20) << "a second stop measures from the same start";
    EXPECT_GE(timer_stop(), 0.1);

    testing::internal::CaptureStdout();
    timerPrint();
    timer_print();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        out, testing::internal::RE("^Elapsed Time: [0-9.e-]+ seconds\nElapsed Time: [0-9.e-]+ seconds\n$")))
        << out;
}

// Units beside each other time themselves: each has its own start mark, and counts the CPU
// time of its own work, not that of the units running beside it. The two units run side by
// side even where the process has one core (two threads allowed, taking turns on it): the
// idle unit blocks, spending no CPU time of its own, until the busy one has burnt 300 ms of
// its thread's CPU time.
TEST(Timers, AParallelUnitMeasuresItsOwnThread) {
    dttest::ThreadCount two(2);
    const tbb::global_control bothThreads(tbb::global_control::max_allowed_parallelism, 2);
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool busyDone = false, bothRan = false;
    int idleMs = -1, busyMs = -1;
    runUnitsInOrder(2, [&](int i) {
        timerOn();
        std::unique_lock<std::mutex> lock(mutex);
        started++;
        changed.notify_all();
        // A run that gives the units one thread one after the other ends the wait.
        const auto waitUntil = [&](const auto& ready) { changed.wait_for(lock, std::chrono::seconds(30), ready); };
        if (i == 0) {
            waitUntil([&] { return busyDone; });
            bothRan = busyDone;
            lock.unlock();
            idleMs = timerOff();
        } else {
            waitUntil([&] { return started == 2; });
            lock.unlock();
            burnThreadCpu(300);
            busyMs = timerOff();
            lock.lock();
            busyDone = true;
            changed.notify_all();
        }
    });
    ASSERT_TRUE(bothRan) << "the units did not run side by side";
    EXPECT_LT(idleMs, 100) << "the idle unit counted the busy unit's time";
    EXPECT_GE(busyMs, 300);
}

// A unit's time is the CPU time of all its work, also of the blocks of its nested loops that
// other threads run, and of nothing that the unit beside it does; to the microsecond too.
TEST(Timers, AUnitCountsItsNestedLoopsOnEveryThread) {
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 cores";
    dttest::ThreadCount four(4);
    int ms[2] = {-1, -1};
    long long us[2] = {-1, -1};
    runUnitsInOrder(2, [&](int i) {
        timerOn();
        const long long start = cpuMicroseconds();
        // 8 blocks of 40 ms: 320 ms of CPU time per unit, spread over the threads.
        forEachBlock(8, 1, [&](int, int) { burnThreadCpu(40); });
        ms[i] = timerOff();
        us[i] = cpuMicroseconds() - start;
    });
    for (int i = 0; i < 2; i++) {
        EXPECT_GE(ms[i], 310) << "unit " << i;
        EXPECT_LT(ms[i], 560) << "unit " << i << " counted time of the other unit";
        EXPECT_NEAR(static_cast<double>(us[i]), 1000.0 * ms[i], 5000.0) << "unit " << i;
    }
}

TEST(Strings, CheckOptionInStr) {
    struct Case {
        const char *str, *opt;
        int found;
    } cases[] = {{"dt", "t", 1}, {"", "t", 0}, {"abc", "", 1}, {"abc", "bc", 1}, {"abc", "ac", 0}, {"a", "ab", 0}};
    for (const Case& c : cases) EXPECT_EQ(checkOptionInStr(c.str, c.opt), c.found) << c.str << " / " << c.opt;
}

TEST(Strings, Strtok2SplitsAtFirstDelimiter) {
    struct Case {
        const char *str, *del, *key, *value;
    } cases[] = {
        {"_dimensions 4 5", " ", "_dimensions", "4 5"},
        {"nodelimiter", " ", "nodelimiter", ""},
        {"a::b", "::", "a", ":b"},  // one character skipped whatever the delimiter's length
        {"key=", "=", "key", ""},
        {"=v", "=", "", "v"},
    };
    for (const Case& c : cases) {
        std::string key = "old", value = "old";
        strtok2(c.str, c.del, key, value);
        EXPECT_EQ(key, c.key) << c.str;
        EXPECT_EQ(value, c.value) << c.str;
    }
}

TEST(Scaling, ColumnsAndRowsMatchDiagonalProducts) {
    cv::Mat M = dttest::randomNormal(3, 4, 1);
    cv::Mat wc = (cv::Mat_<double>(1, 4) << 2, -1, 0.5, 3);
    cv::Mat wr = (cv::Mat_<double>(3, 1) << -2, 0.25, 7);
    cv::Mat Dc = cv::Mat::diag(wc.t()), Dr = cv::Mat::diag(wr);

    cv::Mat cols = M.clone(), rows = M.clone();
    scaleCols(cols, wc);
    scaleRows(rows, wr);
    EXPECT_LT(dttest::maxAbsDiff(cols, dttest::naiveMul(M, Dc)), 1e-15);
    EXPECT_LT(dttest::maxAbsDiff(rows, dttest::naiveMul(Dr, M)), 1e-15);

    // A strided view as the weights and as the target.
    cv::Mat big = dttest::randomNormal(4, 6, 2);
    cv::Mat view = M.clone();
    scaleRows(view, big.col(3).rowRange(0, 3));
    EXPECT_LT(dttest::maxAbsDiff(view, dttest::naiveMul(cv::Mat::diag(big.col(3).rowRange(0, 3).clone()), M)), 1e-15);
    cv::Mat target = big.clone();
    cv::Mat sub = target(cv::Rect(1, 1, 4, 3));
    scaleCols(sub, wc);
    EXPECT_LT(dttest::maxAbsDiff(sub, dttest::naiveMul(big(cv::Rect(1, 1, 4, 3)).clone(), Dc)), 1e-15);
    EXPECT_EQ(cv::norm(target.col(0), big.col(0), cv::NORM_INF), 0) << "outside the view untouched";

    // Integer matrices are rounded and saturated.
    cv::Mat bytes = (cv::Mat_<uchar>(1, 3) << 200, 3, 5);
    scaleCols(bytes, (cv::Mat_<double>(1, 3) << 2, 0.5, 1.1));
    EXPECT_EQ(bytes.at<uchar>(0), 255);
    EXPECT_EQ(bytes.at<uchar>(1), 2);
    EXPECT_EQ(bytes.at<uchar>(2), 6);
}

TEST(Scaling, SizeMismatchRaisesBeforeChanging) {
    cv::Mat M = dttest::randomNormal(3, 4, 1);
    const cv::Mat before = M.clone();
    EXPECT_CV_ERROR(scaleCols(M, cv::Mat::ones(1, 3, CV_64F)), -215, "m.cols == w.rows*w.cols");
    EXPECT_CV_ERROR(scaleRows(M, cv::Mat::ones(4, 1, CV_64F)), -215, "m.rows == w.rows*w.cols");
    EXPECT_EQ(cv::norm(M, before, cv::NORM_INF), 0);
}

TEST(Variance, UnbiasedVarianceOfAVolume) {
    const int sz4[] = {4, 1, 1};
    cv::Mat v4(3, sz4, CV_64F);
    for (int i = 0; i < 4; i++) v4.at<double>(i, 0, 0) = i + 1;
    EXPECT_EQ(computeVariance3dDouble(v4), 1.6666666666666667);

    const int sz1[] = {1, 1, 1};
    EXPECT_TRUE(std::isnan(computeVariance3dDouble(cv::Mat(3, sz1, CV_64F, cv::Scalar(2)))));
    const int sz0[] = {0, 3, 3};
    const double none = computeVariance3dDouble(cv::Mat(3, sz0, CV_64F));
    EXPECT_EQ(none, 0.0);
    EXPECT_TRUE(std::signbit(none));

    // A strided sub-volume against a direct two-pass sum in long double.
    const int sz[] = {5, 6, 7};
    cv::Mat vol(3, sz, CV_64F);
    cv::randu(vol, -3, 10);
    const cv::Range r[] = {cv::Range(1, 4), cv::Range(2, 6), cv::Range(0, 5)};
    cv::Mat sub = vol(r);
    long double sum = 0, ss = 0;
    const int N = 3 * 4 * 5;
    for (int f = 1; f < 4; f++)
        for (int y = 2; y < 6; y++)
            for (int x = 0; x < 5; x++) sum += vol.at<double>(f, y, x);
    const long double mean = sum / N;
    for (int f = 1; f < 4; f++)
        for (int y = 2; y < 6; y++)
            for (int x = 0; x < 5; x++) ss += (vol.at<double>(f, y, x) - mean) * (vol.at<double>(f, y, x) - mean);
    EXPECT_NEAR(computeVariance3dDouble(sub), static_cast<double>(ss / (N - 1)), 1e-12);
}

TEST(Printing, DumpMatSizeLayout) {
    cv::Mat m(3, 4, CV_64F);
    std::ostringstream want;
    want << "dims=2 (3 x 4) :: size:3 4 :: step: 32 8 :: addr: " << static_cast<const void*>(m.data)
         << ":: type: 6\n";
    testing::internal::CaptureStdout();
    dumpMatSize(m);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want.str());
}

TEST(Printing, Ranges) {
    struct Case {
        cv::Range r;
        const char* text;
    } cases[] = {{cv::Range::all(), "[:]"}, {cv::Range(2, 5), "[2:5]"}, {cv::Range(INT_MIN, 5), "[-2147483648:5]"}};
    for (const Case& c : cases) {
        std::ostringstream s;
        s << c.r;
        EXPECT_EQ(s.str(), c.text);
    }
}

TEST(ExitWithError, PrintsWaitsAndExitsWithStatusOne) {
    // Earlier tests leave worker threads behind; the child starts afresh so that nothing but
    // the message reaches its output (a sanitizer warns about threads it finds at exit).
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            // No keyboard here: end of input lets the wait pass; stdout goes where the check reads.
            std::freopen("/dev/null", "r", stdin);
            std::fflush(stdout);  // what the test runner printed stays on its own stdout
            dup2(STDERR_FILENO, STDOUT_FILENO);
            exitWithError("bad parameter file: p.cfg");
        },
        testing::ExitedWithCode(1), "^bad parameter file: p.cfg$");
}
