#pragma once
// The margins of a label image that no patch footprint reaches: they copy the outermost
// labels reached, columns first, then rows.
#include <opencv2/core.hpp>

#include <cstddef>

namespace video_detail {

// The reach of a label fill along one axis of `size` positions: positions before `first` copy
// position first, positions after `last` copy position last, each only when it lies on the
// axis. An empty reach (no grid along the axis) copies nothing.
struct Reach {
    int first = 0, last = -1;
    bool copiesBefore(int size) const { return first >= 1 && first < size; }
    bool copiesAfter(int size) const { return last >= 0 && last < size - 1; }
};

// Columns, then rows of one rows x cols image (elements of elemSize bytes, rows rowStep bytes
// apart) outside the reach x, y copy the outermost ones reached.
void replicateMargins(uchar* image, size_t rowStep, int rows, int cols, size_t elemSize, const Reach& x,
                      const Reach& y);

}  // namespace video_detail
