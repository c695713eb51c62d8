// CPU accounts under a clock of the test's own: every thread's clock moves only where the test
// says, so that the totals can be checked to the nanosecond and the clock reads counted.
#include "utils/cpuAccount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/ThreadCount.h"
#include "utils/parallelUnits.h"

namespace {

thread_local long long fakeNow = 0;
std::atomic<long long> clockReads{0};

long long fakeClock() {
    ++clockReads;
    return fakeNow;
}

// The fake clock in place for a scope.
class FakeClock {
public:
    FakeClock() : previous_(setThreadCpuClock(fakeClock)) { clockReads = 0; }
    ~FakeClock() { setThreadCpuClock(previous_); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

private:
    ThreadCpuClock previous_;
};

// The calling thread spends ns nanoseconds of CPU time.
void spend(long long ns) { fakeNow += ns; }

}  // namespace

// A block run for the account its thread already works for is the bulk of the loops' blocks
// (a unit's loops on the unit's own thread, nested loops): it must not read the clock.
TEST(CpuAccount, ChargesReadTheClockOnlyWhenTheAccountChanges) {
    FakeClock clock;
    CpuAccount a(nullptr), b(nullptr);
    {
        CpuCharge outer(&a);
        EXPECT_EQ(clockReads, 1);
        spend(2);
        {
            CpuCharge same(&a);
            spend(5);
            CpuCharge again(&a);
            spend(1);
        }
        EXPECT_EQ(clockReads, 1) << "a charge for the thread's own account read the clock";
        {
            CpuCharge other(&b);
            spend(7);
        }
        EXPECT_EQ(clockReads, 3);
        {
            dttest::ThreadCount one(1);
            forEachBlock(16, 1, [](int, int) { spend(10); });
        }
        EXPECT_EQ(clockReads, 3) << "the blocks of the account's own loop read the clock";
        spend(3);
        EXPECT_EQ(currentAccountCpuNanoseconds(), 2 + 5 + 1 + 160 + 3);
    }
    EXPECT_EQ(a.charged(), 2 + 5 + 1 + 160 + 3);
    EXPECT_EQ(b.charged(), 7);
    {
        CpuCharge none(nullptr);  // no account, none before: nothing to read
        spend(4);
    }
    EXPECT_EQ(clockReads, 5);
    EXPECT_EQ(currentAccountCpuNanoseconds(), -1);
}

// Units beside each other, each with loops whose blocks start loops of their own, spread over
// four threads: blocks run on the unit's thread, are taken by idle threads, and run nested on
// threads that already work for the unit. Each unit's reading at its end, after its loops have
// returned, holds exactly the time of all its work; the enclosing account holds every unit's
// and its own.
TEST(CpuAccount, UnitTimesAreExactWithNestedAndStolenBlocks) {
    dttest::ThreadCount four(4);
    FakeClock clock;
    constexpr int kUnits = 3;
    std::vector<long long> measured(kUnits, -1);
    CpuAccount top(nullptr);
    {
        CpuCharge charge(&top);
        spend(100000);
        runUnitsInOrder(kUnits, [&](int i) {
            const long long start = currentAccountCpuNanoseconds();
            spend(1);
            forEachBlock(16, 1, [&](int b, int) {
                spend(1000 * (i + 1));
                // Sleeping costs no CPU time but lets idle threads take the other blocks.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (b % 4 == 0) forEachBlock(4, 1, [](int, int) { spend(10); });
            });
            spend(2);
            measured[i] = currentAccountCpuNanoseconds() - start;
        });
        spend(30);
    }
    long long units = 0;
    for (int i = 0; i < kUnits; ++i) {
        const long long want = 1 + 16 * 1000 * (i + 1) + 4 * 4 * 10 + 2;
        EXPECT_EQ(measured[i], want) << "unit " << i;
        units += want;
    }
    EXPECT_EQ(top.charged(), 100000 + units + 30);
}
