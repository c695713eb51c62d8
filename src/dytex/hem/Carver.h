#pragma once
// Storage of the HEM statistics carved out of one buffer: equally shaped row-major matrices,
// plain or in lanes (Lanes.h), one after another. Counting first (no buffer) and carving the
// same way into a buffer of that size gives every array its place without allocating.
#include <cstddef>

#include "dytex/hem/Lanes.h"

namespace dytex_detail {

// `count` equally shaped row-major matrices stored one after another.
struct Frames {
    double* p = nullptr;
    int count = 0, rows = 0, cols = 0;
    MatrixMap operator[](int k) const {
        return MatrixMap(p + static_cast<size_t>(k) * rows * cols, rows, cols,
                         Eigen::OuterStride<>(cols));
    }
    // Frames from .. from + k - 1 stacked into one (k * rows) x cols matrix.
    MatrixMap stacked(int from, int k) const {
        return MatrixMap(p + static_cast<size_t>(from) * rows * cols, k * rows, cols,
                         Eigen::OuterStride<>(cols));
    }
};

// The same for lane matrices.
struct LaneFrames {
    double* p = nullptr;
    int count = 0, rows = 0, cols = 0;
    Lanes operator[](int k) const {
        return lanes(p + static_cast<size_t>(k) * rows * cols * kLanes, rows, cols);
    }
    Lanes stacked() const { return lanes(p, count * rows, cols); }
};

// Hands out consecutive pieces of one buffer; with no buffer it only counts the doubles.
class Carver {
public:
    explicit Carver(double* base) : base_(base) {}
    Frames frames(int count, int rows, int cols) {
        return Frames{take(static_cast<size_t>(count) * rows * cols), count, rows, cols};
    }
    LaneFrames laneFrames(int count, int rows, int cols) {
        return LaneFrames{take(static_cast<size_t>(count) * rows * cols * kLanes), count, rows, cols};
    }
    Lanes lanes(int rows, int cols) { return laneFrames(1, rows, cols)[0]; }
    size_t used() const { return used_; }

private:
    double* take(size_t doubles) {
        double* p = base_ ? base_ + used_ : nullptr;
        used_ += doubles;
        return p;
    }
    double* base_;
    size_t used_ = 0;
};

}  // namespace dytex_detail
