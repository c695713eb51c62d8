#pragma once
// The order between threads that oneTBB guarantees, told to the thread sanitizer of the
// DTCORE_TSAN build. Debian's libtbb is not instrumented and the build leaves oneTBB's
// headers uninstrumented too (tests/tsan-ignore.txt), so the sanitizer sees neither the hand
// over of a task nor the end of a wait; without these it reports the data of every parallel
// loop as racing. No-ops in other builds.

// What the calling thread did before releaseTo(sync) comes before what another thread does
// after a later acquireFrom(sync).
#ifdef DTCORE_TSAN
void releaseTo(const void* sync);
void acquireFrom(const void* sync);
#else
inline void releaseTo(const void*) {}
inline void acquireFrom(const void*) {}
#endif

// releaseTo(sync) or acquireFrom(sync) at the end of a scope, on return or exception alike.
template <void (*order)(const void*)>
class OrderAtExit {
public:
    explicit OrderAtExit(const void* sync) : sync_(sync) {}
    ~OrderAtExit() { order(sync_); }
    OrderAtExit(const OrderAtExit&) = delete;
    OrderAtExit& operator=(const OrderAtExit&) = delete;

private:
    const void* sync_;
};
