#include "utils/hugePages.h"

#include <opencv2/core.hpp>

#ifdef __linux__
#include <sys/mman.h>

#include <cstdint>
#include <string>


namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t roundUpToHugePages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// The standard allocator's bookkeeping (steps of a continuous matrix, ownership of user
// data) with the storage of large matrices in huge-page mappings.
class HugePageAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usageFlags) const override {
        if (data0) return std_->allocate(dims, sizes, type, data0, step, flags, usageFlags);
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; i--) {
            if (step) step[i] = total;
            total *= sizes[i];
        }
        if (total < kHugePageThreshold) return std_->allocate(dims, sizes, type, data0, step, flags, usageFlags);
        // Mapped before the bookkeeping is made, so that a mapping that fails leaves nothing.
        uchar* const data = mapHugePages(total);
        cv::UMatData* u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        CV_Assert(u->urefcount == 0 && u->refcount == 0);
        munmap(u->origdata, roundUpToHugePages(u->size));
        delete u;
    }

private:
    // A 2 MiB aligned mapping of whole huge pages: the kernel backs an aligned range with
    // huge pages only.
    static uchar* mapHugePages(size_t bytes) {
        const size_t size = roundUpToHugePages(bytes);
        void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Out of memory, as OpenCV's own allocator reports it: callers can name what they were
        // allocating for.
        if (raw == MAP_FAILED)
            cv::error(cv::Error::StsNoMem, "cannot map " + std::to_string(bytes) + " bytes", CV_Func, __FILE__,
                      __LINE__);
        const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
        if (aligned > start) munmap(raw, aligned - start);
        const size_t tail = start + size + kHugePage - (aligned + size);
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
        // Only a request: where the system refuses, the mapping stays in ordinary pages.
        madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<uchar*>(aligned);
    }

    cv::MatAllocator* std_ = cv::Mat::getStdAllocator();
};

}  // namespace

cv::MatAllocator* useHugePagesForLargeMatrices() {
    static HugePageAllocator allocator;
    cv::MatAllocator* previous = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(&allocator);
    return previous;
}

#else

cv::MatAllocator* useHugePagesForLargeMatrices() { return cv::Mat::getDefaultAllocator(); }

#endif
