// The thread sanitizer's build only (tsanOrder.h).
#include "utils/tsanOrder.h"

#ifdef DTCORE_TSAN
#include <tbb/task_arena.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

void releaseTo(const void* sync) { __tsan_release(const_cast<void*>(sync)); }
void acquireFrom(const void* sync) { __tsan_acquire(const_cast<void*>(sync)); }

namespace tbb::detail::r1 {

namespace {

// libtbb's definition of the function of this mangled name.
template <class Function>
Function libtbb(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) std::abort();
    return reinterpret_cast<Function>(f);
}

// A wait in libtbb ends when the atomic count of `w` falls to zero: the last task releases it
// with an atomic operation the sanitizer sees (in the headers' code), the waiting thread
// reads it in libtbb, where it does not. Acquiring the count's address after the wait tells
// the sanitizer that every task of the wait came before the waiter goes on. The count follows
// a 64-bit word (oneTBB 2021).
void afterWait(d1::wait_context& w) {
    static_assert(sizeof(d1::wait_context) == 2 * sizeof(std::uint64_t), "the wait_context of oneTBB 2021");
    __tsan_acquire(reinterpret_cast<char*>(&w) + sizeof(std::uint64_t));
}

}  // namespace

// The entry points through which oneTBB's headers wait for tasks, defined in the programs
// over libtbb's: each calls libtbb's own, then afterWait.
void __TBB_EXPORTED_FUNC execute_and_wait(d1::task& t, d1::task_group_context& t_ctx, d1::wait_context& w,
                                          d1::task_group_context& w_ctx) {
    using Function = void (*)(d1::task&, d1::task_group_context&, d1::wait_context&, d1::task_group_context&);
    static const Function real = libtbb<Function>(
        "_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_");
    real(t, t_ctx, w, w_ctx);
    afterWait(w);
}

void __TBB_EXPORTED_FUNC wait(d1::wait_context& w, d1::task_group_context& ctx) {
    using Function = void (*)(d1::wait_context&, d1::task_group_context&);
    static const Function real =
        libtbb<Function>("_ZN3tbb6detail2r14waitERNS0_2d112wait_contextERNS2_18task_group_contextE");
    real(w, ctx);
    afterWait(w);
}

}  // namespace tbb::detail::r1

#endif
