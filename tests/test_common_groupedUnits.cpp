// Units in groups sharing what their group needs: made once for the group's first unit, the
// serial run's lines and failure, and released after the group's last unit.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demos/common/groupedUnits.h"
#include "support/ThreadCount.h"

namespace {

// Counts the shared objects alive, and the most alive at once.
struct Live {
    std::mutex mutex;
    int now = 0, most = 0;
};

struct Shared {
    int group;
    Live* live;
    Shared(int g, Live* l) : group(g), live(l) {
        std::lock_guard<std::mutex> lock(live->mutex);
        live->most = std::max(live->most, ++live->now);
    }
    Shared(const Shared&) = delete;
    Shared(Shared&& other) noexcept : group(other.group), live(other.live) { other.live = nullptr; }
    ~Shared() {
        if (!live) return;
        std::lock_guard<std::mutex> lock(live->mutex);
        --live->now;
    }
};

// Runs 10 groups of 3 units with `threads` threads; each unit and each make prints a line.
// make(failing) raises.
std::string runGroups(int threads, Live& live, int failing = -1) {
    dttest::ThreadCount count(threads);
    std::ostringstream out;
    std::vector<std::atomic<int>> made(10);
    try {
        // A run of one unit sends the progress lines of everything inside it to `out`.
        runUnitsInOrder(
            1,
            [&](int) {
                demos::runUnitsInGroups<Shared>(
                    std::vector<int>(10, 3),
                    [&](int g) {
                        made[g]++;
                        if (g == failing) throw std::runtime_error("group " + std::to_string(g) + " cannot be made");
                        progress() << "make " << g << "\n";
                        return Shared(g, &live);
                    },
                    [&](int g, int i, Shared& shared) {
                        std::this_thread::sleep_for(std::chrono::milliseconds((7 * g + 3 * i) % 5));
                        progress() << "unit " << g << "." << i << " of " << shared.group << "\n";
                    });
            },
            out);
    } catch (const std::runtime_error& e) {
        out << "error: " << e.what() << "\n";
    }
    for (int g = 0; g < 10; g++) {
        if (g == failing) continue;  // its units may each try to make it
        EXPECT_LE(made[g], 1) << "group " << g << " made twice";
    }
    return out.str();
}

}  // namespace

TEST(GroupedUnits, EachGroupIsMadeOnceForItsFirstUnitAndLinesComeInSerialOrder) {
    std::string expected;
    for (int g = 0; g < 10; g++) {
        expected += "make " + std::to_string(g) + "\n";
        for (int i = 0; i < 3; i++)
            expected += "unit " + std::to_string(g) + "." + std::to_string(i) + " of " + std::to_string(g) + "\n";
    }
    for (int threads : {1, 4}) {
        Live live;
        EXPECT_EQ(runGroups(threads, live), expected) << threads << " threads";
        EXPECT_EQ(live.now, 0) << "every group released";
        // A group lives from its first unit to its last, and units start in order: the
        // groups of the units in flight, and one more, at the most.
        EXPECT_LE(live.most, threads + 1) << threads << " threads";
    }
}

TEST(GroupedUnits, AGroupThatCannotBeMadeStopsWhereASerialRunStops) {
    std::string expected;
    for (int g = 0; g < 4; g++) {
        expected += "make " + std::to_string(g) + "\n";
        for (int i = 0; i < 3; i++)
            expected += "unit " + std::to_string(g) + "." + std::to_string(i) + " of " + std::to_string(g) + "\n";
    }
    expected += "error: group 4 cannot be made\n";
    for (int threads : {1, 4}) {
        Live live;
        EXPECT_EQ(runGroups(threads, live, 4), expected) << threads << " threads";
    }
}

// A group whose making runs parallel work: the group's other units, waiting for it, work on
// that work instead of holding their threads idle. Each of make's blocks waits (5 s at the
// most) until all are running at once, which needs every thread of the run.
TEST(GroupedUnits, UnitsWaitingForTheirGroupWorkOnItsMaking) {
    const int threads = 4;
    const int saved = cv::getNumThreads();
    cv::setNumThreads(threads);
    std::mutex mutex;
    std::condition_variable allThere;
    int arrived = 0;
    std::atomic<int> timedOut(0);
    std::atomic<int> unitsRun(0);
    Live live;
    demos::runUnitsInGroups<Shared>(
        {threads},
        [&](int g) {
            forEachBlock(threads, 1, [&](int, int) {
                std::unique_lock<std::mutex> lock(mutex);
                ++arrived;
                allThere.notify_all();
                if (!allThere.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == threads; }))
                    timedOut++;
            });
            return Shared(g, &live);
        },
        [&](int, int, Shared&) { unitsRun++; });
    cv::setNumThreads(saved);
    EXPECT_EQ(timedOut, 0) << "blocks of make ran without the waiting units' threads";
    EXPECT_EQ(unitsRun, threads);
    EXPECT_EQ(live.now, 0);
}
