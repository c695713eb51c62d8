#include "utils/cpuAccount.h"

#include <ctime>

namespace {

// The account the thread works for, and its CPU time when it last charged it.
thread_local CpuAccount* tlsAccount = nullptr;
thread_local long long tlsMark = 0;

long long threadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

CpuAccount* currentCpuAccount() { return tlsAccount; }

// Reading the clock costs a system call, so a thread that works for no account and takes up
// work for none reads nothing.
CpuCharge::CpuCharge(CpuAccount* account) : previous_(tlsAccount), active_(account != nullptr || tlsAccount != nullptr) {
    if (!active_) return;
    const long long now = threadCpuNanoseconds();
    if (tlsAccount != nullptr) tlsAccount->add(now - tlsMark);
    tlsAccount = account;
    tlsMark = now;
}

CpuCharge::~CpuCharge() {
    if (!active_) return;
    const long long now = threadCpuNanoseconds();
    if (tlsAccount != nullptr) tlsAccount->add(now - tlsMark);
    tlsAccount = previous_;
    tlsMark = now;
}

long long currentAccountCpuNanoseconds() {
    if (tlsAccount == nullptr) return -1;
    return tlsAccount->charged() + (threadCpuNanoseconds() - tlsMark);
}
