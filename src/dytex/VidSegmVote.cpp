// Majority-vote label filter.
#include <algorithm>
#include <array>
#include <vector>

#include "dytex/VidSegm.h"
#include "utils/parallelUnits.h"

namespace {

// Frames voted together by maxvotefilt.
constexpr int kVoteSlab = 16;

// Box sum along one axis of a contiguous volume viewed as [outer][len][inner]:
// out[v] = sum of in[u] for u from v - before to v + after, cut at 0 and len - 1.
// A sliding sum over whole rows of `inner` elements keeps the loops contiguous.
void boxSumAxis(const int* in, int* out, int outer, int len, int inner, int before, int after) {
    for (int o = 0; o < outer; o++) {
        const int* src = in + static_cast<size_t>(o) * len * inner;
        int* dst = out + static_cast<size_t>(o) * len * inner;
        std::fill(dst, dst + inner, 0);
        for (int u = 0; u <= std::min(after, len - 1); u++)
            for (int k = 0; k < inner; k++)
                dst[k] += src[static_cast<size_t>(u) * inner + k];
        for (int v = 1; v < len; v++) {
            int* cur = dst + static_cast<size_t>(v) * inner;
            const int* prev = cur - inner;
            const int enter = v + after;        // enters the window
            const int leave = v - before - 1;   // leaves the window
            for (int k = 0; k < inner; k++)
                cur[k] = prev[k];
            if (enter < len)
                for (int k = 0; k < inner; k++)
                    cur[k] += src[static_cast<size_t>(enter) * inner + k];
            if (leave >= 0)
                for (int k = 0; k < inner; k++)
                    cur[k] -= src[static_cast<size_t>(leave) * inner + k];
        }
    }
}

// The working buffers of one slab: labels read, indicator and box sums, best counts. Matrices
// rather than vectors: nothing is written before use, and large ones come in huge pages
// where the program asks for them (page faults of many threads at once are slow).
struct SlabBuffers {
    using Shape = std::array<int, 2>;  // {voted voxels, read voxels}
    explicit SlabBuffers(const Shape& s)
        : bestMat(1, s[0], CV_32S), indMat(1, s[1], CV_32S), tmpMat(1, s[1], CV_32S), labelsMat(1, s[1], CV_8U),
          best(bestMat.ptr<int>()), ind(indMat.ptr<int>()), tmp(tmpMat.ptr<int>()), labels(labelsMat.ptr<uchar>()) {}
    cv::Mat bestMat, indMat, tmpMat, labelsMat;
    int *best, *ind, *tmp;
    uchar* labels;
};

// Majority vote of the F x R x C labels `in` into `out`, continuous volumes that may be the
// same memory. The frames are voted in slabs, in parallel: a slab reads its own frames and
// the bz before and az after it, so the working memory does not grow with the number of
// frames. The frames a slab reads beyond its own are copied before any slab writes, so that
// voting in place reads only original labels.
void voteSlabs(const uchar* in, uchar* out, int F, int R, int C, int sx, int sy, int sz, int numclass) {
    const size_t plane = static_cast<size_t>(R) * C;
    // Neighbours along an axis of extent s: from v - (s - 1 - s/2) to v + s/2. An extent
    // of 0 or less counts as 1 (the voxel's own position). A reach beyond the len - 1 other
    // positions of the axis finds nothing more, so it is cut there: the sums and sizes below
    // then stay within the volume's own, whatever the extent.
    const auto before = [](int s, int len) { return s <= 0 ? 0 : std::min(s - 1 - s / 2, len - 1); };
    const auto after = [](int s, int len) { return s <= 0 ? 0 : std::min(s / 2, len - 1); };
    const int bz = before(sz, F), az = after(sz, F);
    const int slab = std::min(F, kVoteSlab);
    const int slabs = (F + slab - 1) / slab;
    const int span = std::min(F, slab + bz + az);
    const int top = std::min(numclass, 255);  // no 8-bit voxel holds a larger label
    // Frames [g0, f0) and [f1, g1) of slab s: the neighbours it reads beyond its own frames.
    const auto reach = [&](int s, int& f0, int& f1, int& g0, int& g1) {
        f0 = s * slab;
        f1 = std::min(F, f0 + slab);
        g0 = std::max(0, f0 - bz);
        g1 = std::min(F, f1 + az);
    };
    const size_t marginFrames = static_cast<size_t>(bz) + az;
    // One row of margin frames per slab.
    cv::Mat margins(slabs, static_cast<int>(std::max<size_t>(1, marginFrames * plane)), CV_8U);
    forEachBlock(slabs, 1, [&](int s, int) {
        int f0, f1, g0, g1;
        reach(s, f0, f1, g0, g1);
        uchar* m = margins.data + s * marginFrames * plane;
        m = std::copy(in + g0 * plane, in + f0 * plane, m);
        std::copy(in + f1 * plane, in + g1 * plane, m);
    });

    forEachBlock(slabs, 1, [&](int s, int) {
        int f0, f1, g0, g1;
        reach(s, f0, f1, g0, g1);
        const size_t voted = (f1 - f0) * plane, read = (g1 - g0) * plane, early = (f0 - g0) * plane;
        // Counts are plain ints: large windows must not saturate and turn a clear majority
        // into a tie.
        SlabBuffers& b = threadScratch<SlabBuffers>(
            SlabBuffers::Shape{static_cast<int>(slab * plane), static_cast<int>(span * plane)});
        const uchar* m = margins.data + s * marginFrames * plane;
        std::copy(m, m + early, b.labels);
        std::copy(in + f0 * plane, in + f1 * plane, b.labels + early);
        std::copy(m + early, m + early + (g1 - f1) * plane, b.labels + early + voted);

        const int* count = b.tmp + early;
        uchar* res = out + f0 * plane;
        std::fill(res, res + voted, uchar(0));
        std::fill(b.best, b.best + voted, 0);
        for (int c = 0; c <= top; c++) {
            for (size_t v = 0; v < read; v++)
                b.ind[v] = b.labels[v] == c ? 1 : 0;
            // The box is a product of three intervals, each cut at the border on its own, so
            // the count is three one-dimensional box sums: columns, rows, frames. Cutting the
            // frames at the slab's reach cuts nothing the volume's border would not.
            boxSumAxis(b.ind, b.tmp, (g1 - g0) * R, C, 1, before(sy, C), after(sy, C));
            boxSumAxis(b.tmp, b.ind, g1 - g0, R, C, before(sx, R), after(sx, R));
            boxSumAxis(b.ind, b.tmp, 1, g1 - g0, R * C, bz, az);
            // Ties keep the lower label: a later label must be strictly more frequent. Label 0
            // starts the scan, so a voxel with no counts at all stays 0.
            for (size_t v = 0; v < voted; v++)
                if (count[v] > b.best[v]) {
                    b.best[v] = count[v];
                    res[v] = static_cast<uchar>(c);
                }
        }
    });
}

// Frames, rows and columns of a 2-D or 3-D label matrix.
cv::Point3i labelShape(const cv::Mat& I) {
    CV_Assert(I.type() == CV_8UC1 && (I.dims == 2 || I.dims == 3));
    return I.dims == 2 ? cv::Point3i(I.cols, I.rows, 1) : cv::Point3i(I.size[2], I.size[1], I.size[0]);
}

}  // namespace

cv::Mat VidSegm::maxvotefilt(cv::Mat I, int sx, int sy, int sz, int numclass) {
    const cv::Point3i shape = labelShape(I);
    const bool flat = I.dims == 2;
    const cv::Mat lab = I.isContinuous() ? I : I.clone();
    cv::Mat out = flat ? cv::Mat(shape.y, shape.x, CV_8UC1) : cv::Mat(3, I.size.p, CV_8UC1);
    voteSlabs(lab.ptr<uchar>(), out.ptr<uchar>(), shape.z, shape.y, shape.x, sx, sy, sz, numclass);
    if (shape.z == 1 && !flat)
        return cv::Mat(shape.y, shape.x, CV_8UC1, out.ptr<uchar>()).clone();
    return out;
}

void VidSegm::voteInPlace(cv::Mat& I, int sx, int sy, int sz, int numclass) {
    const cv::Point3i shape = labelShape(I);
    CV_Assert(I.isContinuous());
    voteSlabs(I.ptr<uchar>(), I.ptr<uchar>(), shape.z, shape.y, shape.x, sx, sy, sz, numclass);
    if (shape.z == 1 && I.dims == 3) I = cv::Mat(shape.y, shape.x, CV_8UC1, I.ptr<uchar>()).clone();
}
