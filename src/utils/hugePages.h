#pragma once
// Large matrices on transparent huge pages.
//
// A program that fills large volumes (video cubes, data matrices of hundreds of megabytes)
// spends much of its time in page faults when memory comes in 4 KiB pages, most of all
// under virtualisation, where every fault traps to the host. useHugePagesForLargeMatrices
// makes every later cv::Mat of at least kHugePageThreshold bytes come from its own 2 MiB
// aligned mapping that asks the kernel for transparent huge pages (on Linux, where the
// system allows them on request); smaller matrices are allocated as before. Elsewhere it
// does nothing. Call it before the large matrices are made; it returns the allocator that
// was the default until then, which cv::Mat::setDefaultAllocator restores (the matrices
// made in between are still released by the allocator that made them).
#include <cstddef>

#include <opencv2/core.hpp>

constexpr size_t kHugePageThreshold = size_t(4) << 20;

cv::MatAllocator* useHugePagesForLargeMatrices();
