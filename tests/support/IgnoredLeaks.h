#pragma once
// While an IgnoredLeaks object lives, the leak checker of a sanitizer build does not report
// memory that the current thread allocates. For calls into system libraries that keep
// allocations for the life of the process (the window system behind OpenCV's display
// functions initialises fonts once and never frees them). No effect in other builds.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace dttest {

class IgnoredLeaks {
public:
#if defined(__SANITIZE_ADDRESS__)
    IgnoredLeaks() { __lsan_disable(); }
    ~IgnoredLeaks() { __lsan_enable(); }
#else
    IgnoredLeaks() {}
#endif
    IgnoredLeaks(const IgnoredLeaks&) = delete;
    IgnoredLeaks& operator=(const IgnoredLeaks&) = delete;
};

}  // namespace dttest
