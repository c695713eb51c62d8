#pragma once
// CPU time of units of work whose loops spread over several threads.
//
// Each unit has an account. A thread charges the CPU time it spends to the account it works
// for at the moment, and switches accounts when it starts or ends a piece of work done for
// another one (a block of a loop that a unit started, say). An account also receives what is
// charged to the accounts nested in it, so a unit's account holds the time of all its work on
// every thread, its nested units and loops included, and nothing of the units beside it.
#include <atomic>

class CpuAccount {
public:
    // parent: the account of the work that started this unit, or none.
    explicit CpuAccount(CpuAccount* parent) : parent_(parent) {}
    CpuAccount(const CpuAccount&) = delete;
    CpuAccount& operator=(const CpuAccount&) = delete;

    void add(long long nanoseconds) {
        for (CpuAccount* a = this; a != nullptr; a = a->parent_) a->charged_ += nanoseconds;
    }
    long long charged() const { return charged_; }

private:
    CpuAccount* parent_;
    std::atomic<long long> charged_{0};
};

// The account the calling thread works for; none outside units.
CpuAccount* currentCpuAccount();

// While it lives, the calling thread's CPU time goes to `account` (none: to no account).
// Charges nest in the order they are made. A charge for the account the thread already works
// for changes nothing and reads no clock: its time is posted with the enclosing charge's, when
// the thread leaves the account.
class CpuCharge {
public:
    explicit CpuCharge(CpuAccount* account);
    ~CpuCharge();
    CpuCharge(const CpuCharge&) = delete;
    CpuCharge& operator=(const CpuCharge&) = delete;

private:
    CpuAccount* previous_;
    bool active_;
};

// Nanoseconds charged to the calling thread's account so far, with the calling thread's own
// time not yet charged; -1 when it works for no account. The time of other threads shows once
// they leave the account: for a unit, once the loops it started have returned.
long long currentAccountCpuNanoseconds();

// The clock that charges read: the calling thread's CPU time in nanoseconds. Tests put a clock
// of their own in place (nullptr puts the system's back) and get the one before.
using ThreadCpuClock = long long (*)();
ThreadCpuClock setThreadCpuClock(ThreadCpuClock clock);
