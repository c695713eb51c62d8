// Parallel units: lines and finishes in unit order whatever the schedule, the serial run's
// failure, and the thread count taken from the environment.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ThreadCount.h"
#include "utils/parallelUnits.h"

namespace {

using dttest::ThreadCount;

// Unit i prints two lines; early units take longest, so they finish last when run in parallel.
void slowFirstUnit(int i, int count) {
    progress() << "unit " << i << " starts\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(count - i));
    progress() << "unit " << i << " ends\n";
}

std::string runAll(int threads, int count) {
    ThreadCount tc(threads);
    std::ostringstream out;
    runUnitsInOrder(count, [&](int i) { slowFirstUnit(i, count); }, out);
    return out.str();
}

// An output stream whose text can be watched while units write to it.
class WatchedOutput : public std::streambuf {
public:
    WatchedOutput() : stream_(this) {}
    std::ostream& stream() { return stream_; }

    // Whether `text` reaches the output within two seconds.
    bool waitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return text_.find(text) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(s, static_cast<size_t>(n));
        changed_.notify_all();
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::ostream stream_;
};

}  // namespace

TEST(ParallelUnits, LinesComeInUnitOrderForAnyThreadCount) {
    const int count = 16;
    std::string expected;
    for (int i = 0; i < count; i++)
        expected += "unit " + std::to_string(i) + " starts\nunit " + std::to_string(i) + " ends\n";
    for (int threads : {1, 2, 4, 8}) EXPECT_EQ(runAll(threads, count), expected) << threads << " threads";
}

TEST(ParallelUnits, NestedUnitsJoinTheirParentsLines) {
    ThreadCount tc(4);
    std::ostringstream out;
    runUnitsInOrder(
        4,
        [](int i) {
            progress() << "outer " << i << "\n";
            runUnitsInOrder(3, [i](int j) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3 - j));
                progress() << "inner " << i << "." << j << "\n";
            });
        },
        out);
    std::string expected;
    for (int i = 0; i < 4; i++) {
        expected += "outer " + std::to_string(i) + "\n";
        for (int j = 0; j < 3; j++) expected += "inner " + std::to_string(i) + "." + std::to_string(j) + "\n";
    }
    EXPECT_EQ(out.str(), expected);
}

// Blocks inside two units spread over all the threads allowed, and never over more: the
// inner loops are not run serially inside their unit, nor given threads of their own.
TEST(ParallelUnits, NestedBlocksShareTheThreadCount) {
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 cores";
    ThreadCount tc(4);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    runUnitsInOrder(2, [&](int) {
        forEachBlock(64, 1, [&](int, int) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    });
    EXPECT_GT(threads.size(), 2u);
    EXPECT_LE(threads.size(), 4u);
}

// Units that wait for their nested blocks start no other unit meanwhile: no thread ever
// runs two units at once, though the blocks spread over the threads. Each unit's first
// block waits (50 ms at the most) until its second one runs on another thread, so that the
// unit's thread then waits while units are left to start.
TEST(ParallelUnits, NestedBlocksKeepTheirThreadToTheirUnit) {
    ThreadCount tc(4);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> deepest(0);
    runUnitsInOrder(40, [&](int) {
        thread_local int depth = 0;
        ++depth;
        int seen = deepest.load();
        while (depth > seen && !deepest.compare_exchange_weak(seen, depth)) {
        }
        std::atomic<bool> secondRuns(false);
        forEachBlock(2, 1, [&](int b, int) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            if (b == 1) {
                secondRuns = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return;
            }
            for (int k = 0; k < 50 && !secondRuns; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        --depth;
    });
    EXPECT_EQ(deepest, 1) << "a thread started a unit while it waited for the blocks of another";
    EXPECT_GT(threads.size(), 1u);
}

TEST(ParallelUnits, TheLowestFailingUnitIsReportedAfterTheLinesBeforeIt) {
    for (int threads : {1, 4}) {
        ThreadCount tc(threads);
        std::ostringstream out;
        try {
            runUnitsInOrder(
                12,
                [](int i) {
                    progress() << "unit " << i << "\n";
                    // Unit 9 fails first in time, unit 5 fails later: unit 5's error is the serial one.
                    if (i == 5) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        throw std::runtime_error("unit 5 failed");
                    }
                    if (i == 9) throw std::runtime_error("unit 9 failed");
                },
                out);
            ADD_FAILURE() << "no exception with " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unit 5 failed") << threads << " threads";
        }
        EXPECT_EQ(out.str(), "unit 0\nunit 1\nunit 2\nunit 3\nunit 4\nunit 5\n") << threads << " threads";
    }
}

TEST(ParallelUnits, FinishesRunInUnitOrderAfterTheirUnits) {
    // Early units take longest; each finish must see its own unit done and run after every
    // earlier finish, and the units waiting for their finish stay fewer than twice the threads.
    for (int threads : {1, 2, 4, 8}) {
        ThreadCount tc(threads);
        const int count = 40;
        std::vector<int> unitDone(count, 0), order;
        std::atomic<int> waiting(0), mostWaiting(0);
        runUnitsWithOrderedFinish(
            count,
            [&](int i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 8 == 0 ? 8 : 1));
                unitDone[i] = 1;
                const int w = ++waiting;
                for (int m = mostWaiting; w > m && !mostWaiting.compare_exchange_weak(m, w);) {
                }
            },
            [&](int i) {
                EXPECT_EQ(unitDone[i], 1) << i;
                order.push_back(i);
                --waiting;
            });
        std::vector<int> expected(count);
        for (int i = 0; i < count; i++) expected[i] = i;
        EXPECT_EQ(order, expected) << threads << " threads";
        EXPECT_LE(mostWaiting, 2 * threads) << threads << " threads";
    }
}

TEST(ParallelUnits, AFailedUnitStopsTheFinishesBeforeIt) {
    for (int threads : {1, 4}) {
        ThreadCount tc(threads);
        std::vector<int> finished;
        try {
            runUnitsWithOrderedFinish(
                12,
                [](int i) {
                    if (i == 5) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        throw std::runtime_error("unit 5 failed");
                    }
                    if (i == 9) throw std::runtime_error("unit 9 failed");
                },
                [&](int i) { finished.push_back(i); });
            ADD_FAILURE() << "no exception with " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unit 5 failed") << threads << " threads";
        }
        EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4})) << threads << " threads";
    }
    // A failing finish counts as its unit's failure.
    std::vector<int> finished;
    EXPECT_THROW(runUnitsWithOrderedFinish(
                     6, [](int) {},
                     [&](int i) {
                         if (i == 2) throw std::runtime_error("finish 2 failed");
                         finished.push_back(i);
                     }),
                 std::runtime_error);
    EXPECT_EQ(finished, (std::vector<int>{0, 1}));
}

// Units are handed out one at a time: while a long unit runs, the free threads take every
// unit after it, instead of units waiting behind it in a batch of its thread.
TEST(ParallelUnits, ALongUnitDoesNotHoldBackTheUnitsAfterIt) {
    ThreadCount tc(2);
    const int count = 64;
    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    bool othersDoneFirst = false;
    std::ostringstream out;
    runUnitsInOrder(
        count,
        [&](int i) {
            std::unique_lock<std::mutex> lock(m);
            if (i == 0) {
                othersDoneFirst = cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == count - 1; });
            } else {
                finished++;
                cv.notify_all();
            }
        },
        out);
    EXPECT_TRUE(othersDoneFirst) << "units after the long one waited for it";
}

// With one thread the units run on the caller's thread, not as parallel units.
TEST(ParallelUnits, UnitsKnowWhetherTheyRunBesideOthers) {
    EXPECT_FALSE(inParallelUnit());
    for (int threads : {1, 4}) {
        ThreadCount tc(threads);
        std::atomic<int> marked(0);
        runUnitsInOrder(8, [&](int) { marked += inParallelUnit(); });
        EXPECT_EQ(marked, threads == 1 ? 0 : 8) << threads << " threads";
    }
    EXPECT_FALSE(inParallelUnit());
}

TEST(ParallelUnits, ThreadCountComesFromTheEnvironmentWhenValid) {
    ThreadCount tc(cv::getNumThreads());
    struct Case {
        const char* value;
        int expected;  // -1: unchanged
    };
    const Case cases[] = {{"3", 3}, {"1", 1}, {"0", -1}, {"-2", -1}, {"2x", -1}, {"", -1}, {"99999999999", -1}};
    for (const Case& c : cases) {
        cv::setNumThreads(5);
        setenv("OPENCV_FOR_THREADS_NUM", c.value, 1);
        applyThreadCountFromEnvironment();
        EXPECT_EQ(cv::getNumThreads(), c.expected < 0 ? 5 : c.expected) << "'" << c.value << "'";
    }
    unsetenv("OPENCV_FOR_THREADS_NUM");
}

TEST(ParallelUnits, BlocksCoverTheRangeOnceWithFixedBoundaries) {
    for (int threads : {1, 4}) {
        ThreadCount tc(threads);
        for (int total : {0, 1, 7, 64, 65}) {
            std::vector<int> owner(total, -1);
            forEachBlock(total, 8, [&](int begin, int end) {
                for (int i = begin; i < end; i++) owner[i] = begin;
            });
            for (int i = 0; i < total; i++) EXPECT_EQ(owner[i], i / 8 * 8) << "item " << i << " of " << total;
        }
    }
}

// Scratch that counts the instances alive; its shape is a number.
struct CountedScratch {
    static std::atomic<int> alive;
    explicit CountedScratch(int) { ++alive; }
    ~CountedScratch() { --alive; }
};
std::atomic<int> CountedScratch::alive(0);

// releaseThreadScratch frees the scratch of every thread that made one, not only the caller's;
// the next use makes it again, and a scratch of another shape replaces the thread's old one.
TEST(ParallelUnits, ReleasedScratchIsFreedOnEveryThreadAndMadeAgain) {
    ThreadCount tc(4);
    releaseThreadScratch();
    ASSERT_EQ(CountedScratch::alive, 0);
    std::mutex mutex;
    std::set<CountedScratch*> seen;
    // Blocks that sleep, so that several threads take part.
    forEachBlock(16, 1, [&](int, int) {
        CountedScratch* s = &threadScratch<CountedScratch>(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(s);
    });
    EXPECT_EQ(CountedScratch::alive, static_cast<int>(seen.size()));
    EXPECT_GE(seen.size(), 2u);
    releaseThreadScratch();
    EXPECT_EQ(CountedScratch::alive, 0);
    threadScratch<CountedScratch>(1);
    threadScratch<CountedScratch>(2);
    EXPECT_EQ(CountedScratch::alive, 1);
    // A thread that ends takes its scratch with it.
    std::thread([] { threadScratch<CountedScratch>(1); }).join();
    EXPECT_EQ(CountedScratch::alive, 1);
    releaseThreadScratch();
    EXPECT_EQ(CountedScratch::alive, 0);
}

// A thread that waits for the blocks of its own unit helps with those blocks only: it never
// starts another unit meanwhile, so no more units (each holding its buffers) are in flight
// than there are threads.
TEST(ParallelUnits, WaitingForNestedBlocksStartsNoOtherUnit) {
    for (int threads : {2, 4}) {
        ThreadCount tc(threads);
        std::atomic<int> inFlight(0), most(0);
        runUnitsInOrder(32, [&](int) {
            const int now = ++inFlight;
            for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
            }
            // The unit's own thread takes the short first block; the long ones keep it
            // waiting for the other threads.
            forEachBlock(threads, 1, [](int begin, int) {
                std::this_thread::sleep_for(std::chrono::milliseconds(begin == 0 ? 0 : 4));
            });
            --inFlight;
        });
        EXPECT_LE(most, threads) << threads << " threads";
    }
}

// The lines that units print come out in unit order, each unit's right before its finish.
TEST(ParallelUnits, LinesOfUnitsComeBeforeTheirFinishes) {
    std::string expected;
    for (int i = 0; i < 20; i++)
        expected += "unit " + std::to_string(i) + "\nfinish " + std::to_string(i) + "\n";
    for (int threads : {1, 4}) {
        ThreadCount tc(threads);
        std::ostringstream out;
        runUnitsInOrder(
            1,
            [&](int) {
                runUnitsWithOrderedFinish(
                    20,
                    [](int i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
                        progress() << "unit " << i << "\n";
                    },
                    [](int i) { progress() << "finish " << i << "\n"; });
            },
            out);
        EXPECT_EQ(out.str(), expected) << threads << " threads";
    }
}

// The earliest unfinished unit's lines reach the output as they are printed; a later unit's
// are held while an earlier one runs, and stream once its turn has come. With ordered
// finishes, the turn passes on after the finish, whose lines come right after its unit's.
TEST(ParallelUnits, TheEarliestUnfinishedUnitPrintsAsItGoes) {
    using Runner = std::function<void(const std::function<void(int)>&)>;
    struct Case {
        const char* what;
        Runner run;
        std::string expected;
    };
    const Case cases[] = {
        {"in order", [](const std::function<void(int)>& unit) { runUnitsInOrder(2, unit); },
         "unit 0 begins\nunit 1 early\nunit 1 late\n"},
        {"with ordered finishes",
         [](const std::function<void(int)>& unit) {
             runUnitsWithOrderedFinish(2, unit, [](int i) { progress() << "finish " << i << std::endl; });
         },
         "unit 0 begins\nfinish 0\nunit 1 early\nunit 1 late\nfinish 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadCount tc(4);
        WatchedOutput out;
        bool firstShownAtOnce = false, laterHeld = false, laterShownInItsTurn = false;
        std::atomic<bool> laterPrinted(false);
        runUnitsInOrder(
            1,
            [&](int) {
                c.run([&](int i) {
                    if (i == 0) {
                        progress() << "unit 0 begins" << std::endl;
                        firstShownAtOnce = out.waitFor("unit 0 begins\n");
                        for (int k = 0; k < 2000 && !laterPrinted; k++)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        laterHeld = laterPrinted && out.text().find("unit 1") == std::string::npos;
                    } else {
                        progress() << "unit 1 early" << std::endl;
                        laterPrinted = true;
                        // Shown once unit 0 (and its finish) is done; from then on straight through.
                        out.waitFor("unit 1 early\n");
                        progress() << "unit 1 late" << std::endl;
                        laterShownInItsTurn = out.waitFor("unit 1 late\n");
                    }
                });
            },
            out.stream());
        EXPECT_TRUE(firstShownAtOnce);
        EXPECT_TRUE(laterHeld);
        EXPECT_TRUE(laterShownInItsTurn);
        EXPECT_EQ(out.text(), c.expected);
    }
}
