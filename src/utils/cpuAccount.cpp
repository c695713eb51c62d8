#include "utils/cpuAccount.h"

#include <ctime>

namespace {

// The account the thread works for, and its CPU time when it last charged it.
thread_local CpuAccount* tlsAccount = nullptr;
thread_local long long tlsMark = 0;

long long systemThreadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

ThreadCpuClock threadClock = systemThreadCpuNanoseconds;

}  // namespace

ThreadCpuClock setThreadCpuClock(ThreadCpuClock clock) {
    const ThreadCpuClock previous = threadClock;
    threadClock = clock != nullptr ? clock : systemThreadCpuNanoseconds;
    return previous;
}

CpuAccount* currentCpuAccount() { return tlsAccount; }

// Reading the clock costs a system call, so a charge that leaves the thread's account as it is
// reads nothing: a block of a loop run by a thread that already works for the loop's account
// (its own nested loop, or a unit's loop on the unit's thread), or work for no account on a
// thread that works for none. The time of such a block simply runs on in the open charge,
// and the charge that set the account up posts it when the thread leaves the account: the sum
// of the pieces is the same as if each were posted at once.
CpuCharge::CpuCharge(CpuAccount* account) : previous_(tlsAccount), active_(account != tlsAccount) {
    if (!active_) return;
    const long long now = threadClock();
    if (tlsAccount != nullptr) tlsAccount->add(now - tlsMark);
    tlsAccount = account;
    tlsMark = now;
}

CpuCharge::~CpuCharge() {
    if (!active_) return;
    const long long now = threadClock();
    if (tlsAccount != nullptr) tlsAccount->add(now - tlsMark);
    tlsAccount = previous_;
    tlsMark = now;
}

long long currentAccountCpuNanoseconds() {
    if (tlsAccount == nullptr) return -1;
    return tlsAccount->charged() + (threadClock() - tlsMark);
}
