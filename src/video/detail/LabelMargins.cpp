/*
 * Fills the unreached margins of a label image with edge labels. Each row is first padded left and
 * right, so the later whole-row copies above and below carry rows that are already padded.
 */
#include "video/detail/LabelMargins.h"

#include <cstring>

namespace video_detail {

namespace {

// count copies of the element at `from` (elemSize bytes) from dst on.
void repeatElement(uchar* dst, int count, const uchar* from, size_t elemSize) {
    if (count <= 0) return;
    if (elemSize == 1) {
        // Single-byte elements can be filled with one memset.
        std::memset(dst, *from, count);
        return;
    }
    for (int i = 0; i < count; ++i) std::memcpy(dst + i * elemSize, from, elemSize);
}

}  // namespace

void replicateMargins(uchar* image, size_t rowStep, int rows, int cols, size_t elemSize, const Reach& x,
                      const Reach& y) {
    for (int r = 0; r < rows; ++r) {
        uchar* row = image + r * rowStep;
        // With cols = 10, first = 2 and last = 6, columns 0 and 1 copy column 2, and columns 7 to
        // 9 copy column 6.
        if (x.copiesBefore(cols)) repeatElement(row, x.first, row + x.first * elemSize, elemSize);
        if (x.copiesAfter(cols))
            repeatElement(row + (x.last + 1) * elemSize, cols - x.last - 1, row + x.last * elemSize, elemSize);
    }
    const size_t rowBytes = cols * elemSize;
    const auto copyRow = [&](int from, int to) { std::memcpy(image + to * rowStep, image + from * rowStep, rowBytes); };
    if (y.copiesBefore(rows))
        for (int r = 0; r < y.first; ++r) copyRow(y.first, r);
    if (y.copiesAfter(rows))
        for (int r = y.last + 1; r < rows; ++r) copyRow(y.last, r);
}

}  // namespace video_detail
