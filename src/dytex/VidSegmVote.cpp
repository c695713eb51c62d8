// Majority-vote label filter.
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "dytex/VidSegm.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace {

// The vote runs in tiles of this many frames and rows (all columns), in parallel: small enough
// that the tile's counts stay in the core's cache and that every thread has tiles to vote.
constexpr int kVoteFrames = 8;
constexpr int kVoteRows = 16;
// Column windows up to this extent are summed directly, in vectorised shifted adds.
constexpr int kDirectColumns = 16;

// Neighbours along an axis of extent s: from v - (s - 1 - s/2) to v + s/2. An extent of 0 or
// less counts as 1 (the voxel's own position).
int before(int s) { return s <= 0 ? 0 : s - 1 - s / 2; }
int after(int s) { return s <= 0 ? 0 : s / 2; }

// One tile: voted frames [f0, f1) and rows [r0, r1), which read frames [g0, g1) and rows
// [q0, q1) (the box around them, cut at the volume's border).
struct Tile {
    int f0, f1, g0, g1, r0, r1, q0, q1;
    int readFrames() const { return g1 - g0; }
    int readRows() const { return q1 - q0; }
    // Whether row r of frame f is voted by the tile (and so read from the volume itself).
    bool own(int f, int r) const { return f >= f0 && f < f1 && r >= r0 && r < r1; }
};

// Sliding box sum along the middle axis of a contiguous [outer][len][inner] block, for the
// outputs v in [v0, v1) of a volume axis of `total` positions whose positions [u0, u0 + len)
// the block holds: out[o][v - v0][k] = sum of in[o][u - u0][k] for u from v - b to v + a,
// cut at 0 and total - 1 (the block holds all of them). The inner loops are contiguous.
void boxSumMiddle(const int* in, int* out, int outer, int len, int inner, int u0, int v0, int v1, int total,
                  int b, int a) {
    const int outLen = v1 - v0;
    for (int o = 0; o < outer; o++) {
        const int* src = in + static_cast<size_t>(o) * len * inner;
        int* dst = out + static_cast<size_t>(o) * outLen * inner;
        std::fill(dst, dst + inner, 0);
        for (int u = std::max(v0 - b, 0); u <= std::min(v0 + a, total - 1); u++) {
            const int* row = src + static_cast<size_t>(u - u0) * inner;
            for (int k = 0; k < inner; k++) dst[k] += row[k];
        }
        for (int v = v0 + 1; v < v1; v++) {
            int* cur = dst + static_cast<size_t>(v - v0) * inner;
            const int* prev = cur - inner;
            const int enter = v + a, leave = v - b - 1;
            for (int k = 0; k < inner; k++) cur[k] = prev[k];
            if (enter < total) {
                const int* row = src + static_cast<size_t>(enter - u0) * inner;
                for (int k = 0; k < inner; k++) cur[k] += row[k];
            }
            if (leave >= 0) {
                const int* row = src + static_cast<size_t>(leave - u0) * inner;
                for (int k = 0; k < inner; k++) cur[k] -= row[k];
            }
        }
    }
}

// Box sum along each of `rows` rows of C elements: out[x] = sum of in[u] for u from x - b to
// x + a, cut at 0 and C - 1. Narrow windows add shifted rows (vectorised); wide ones slide.
void boxSumColumns(const int* in, int* out, int rows, int C, int b, int a) {
    if (b + a + 1 > kDirectColumns) {
        boxSumMiddle(in, out, rows, C, 1, 0, 0, C, C, b, a);
        return;
    }
    for (int r = 0; r < rows; r++) {
        const int* src = in + static_cast<size_t>(r) * C;
        int* dst = out + static_cast<size_t>(r) * C;
        const int lo = std::min(b, C), hi = std::max(lo, C - a);
        // Borders, cut: element by element.
        const auto edge = [&](int x) {
            int sum = 0;
            for (int u = std::max(x - b, 0); u <= std::min(x + a, C - 1); u++) sum += src[u];
            dst[x] = sum;
        };
        for (int x = 0; x < lo; x++) edge(x);
        for (int x = hi; x < C; x++) edge(x);
        // Interior: the whole window lies in the row.
        for (int x = lo; x < hi; x++) dst[x] = src[x - b];
        for (int d = 1 - b; d <= a; d++) {
            const int* shifted = src + d;
            for (int x = lo; x < hi; x++) dst[x] += shifted[x];
        }
    }
}

// The working buffers of one tile: labels read, indicator, box sums, best counts. Matrices
// rather than vectors: nothing is written before use.
struct TileBuffers {
    using Shape = std::array<int, 2>;  // {voted voxels, read voxels}
    explicit TileBuffers(const Shape& s)
        : bestMat(1, s[0], CV_32S), indMat(1, s[1], CV_32S), tmpMat(1, s[1], CV_32S), labelsMat(1, s[1], CV_8U),
          resMat(1, s[0], CV_8U), best(bestMat.ptr<int>()), ind(indMat.ptr<int>()), tmp(tmpMat.ptr<int>()),
          labels(labelsMat.ptr<uchar>()), res(resMat.ptr<uchar>()) {}
    cv::Mat bestMat, indMat, tmpMat, labelsMat, resMat;
    int *best, *ind, *tmp;
    uchar* labels;
    uchar* res;
};

// Majority vote of the F x R x C labels `in` into `out`, continuous volumes that may be the
// same memory. The tiles run in parallel; each reads its box around its own voxels. The rows
// a tile reads beyond its own are copied before any tile writes, so that voting in place
// reads only original labels.
void voteTiles(const uchar* in, uchar* out, int F, int R, int C, int sx, int sy, int sz, int numclass) {
    const size_t plane = static_cast<size_t>(R) * C;
    const int bz = before(sz), az = after(sz), by = before(sx), ay = after(sx), bx = before(sy), ax = after(sy);
    const int slabs = (F + kVoteFrames - 1) / kVoteFrames, bands = (R + kVoteRows - 1) / kVoteRows;
    const int tiles = slabs * bands;
    const int top = std::min(numclass, 255);  // no 8-bit voxel holds a larger label
    const auto tileOf = [&](int i) {
        Tile t;
        t.f0 = (i / bands) * kVoteFrames;
        t.f1 = std::min(F, t.f0 + kVoteFrames);
        t.g0 = std::max(0, t.f0 - bz);
        t.g1 = std::min(F, t.f1 + az);
        t.r0 = (i % bands) * kVoteRows;
        t.r1 = std::min(R, t.r0 + kVoteRows);
        t.q0 = std::max(0, t.r0 - by);
        t.q1 = std::min(R, t.r1 + ay);
        return t;
    };
    // The rows each tile reads beyond its own, in the order the tile reads its box.
    std::vector<size_t> marginStart(tiles + 1, 0);
    for (int i = 0; i < tiles; i++) {
        const Tile t = tileOf(i);
        const size_t read = static_cast<size_t>(t.readFrames()) * t.readRows();
        const size_t own = static_cast<size_t>(t.f1 - t.f0) * (t.r1 - t.r0);
        marginStart[i + 1] = marginStart[i] + (read - own) * C;
    }
    // The calling thread's, kept for its next vote: the pages are written once per run, not
    // for every video.
    thread_local std::vector<uchar> marginBytes;
    if (marginBytes.size() < marginStart[tiles] + 1) marginBytes.resize(marginStart[tiles] + 1);
    uchar* const margins = marginBytes.data();
    // The largest tile's buffers, the same for every tile so that a thread keeps them.
    const size_t maxRead = static_cast<size_t>(std::min(F, kVoteFrames + bz + az)) *
                           std::min(R, kVoteRows + by + ay) * C;
    const size_t maxVoted = static_cast<size_t>(std::min(F, kVoteFrames)) * std::min(R, kVoteRows) * C;
    if (maxRead > static_cast<size_t>(std::numeric_limits<int>::max()))
        DT_RAISE("the vote's box of " + std::to_string(maxRead) + " voxels per tile is too large");
    const TileBuffers::Shape bufferShape{static_cast<int>(maxVoted), static_cast<int>(maxRead)};
    // Rows of the box of tile t in reading order: frames outer, rows inner; take(row, own).
    const auto forRows = [&](const Tile& t, const auto& take) {
        for (int f = t.g0; f < t.g1; f++)
            for (int r = t.q0; r < t.q1; r++) take(in + f * plane + static_cast<size_t>(r) * C, t.own(f, r));
    };
    forEachBlock(tiles, 1, [&](int i, int) {
        uchar* m = margins + marginStart[i];
        forRows(tileOf(i), [&](const uchar* row, bool own) {
            if (!own) m = std::copy(row, row + C, m);
        });
    });

    forEachBlock(tiles, 1, [&](int i, int) {
        const Tile t = tileOf(i);
        const int votedFrames = t.f1 - t.f0, votedRows = t.r1 - t.r0;
        const size_t read = static_cast<size_t>(t.readFrames()) * t.readRows() * C;
        const size_t voted = static_cast<size_t>(votedFrames) * votedRows * C;
        TileBuffers& b = threadScratch<TileBuffers>(bufferShape);
        // The box's labels: own rows from the volume, the others from their copies.
        uchar* l = b.labels;
        const uchar* m = margins + marginStart[i];
        forRows(t, [&](const uchar* row, bool own) {
            const uchar* src = own ? row : m;
            if (!own) m += C;
            l = std::copy(src, src + C, l);
        });

        // Counts are plain ints: large windows must not saturate and turn a clear majority
        // into a tie.
        std::fill(b.res, b.res + voted, uchar(0));
        std::fill(b.best, b.best + voted, 0);
        for (int c = 0; c <= top; c++) {
            for (size_t v = 0; v < read; v++) b.ind[v] = b.labels[v] == c ? 1 : 0;
            // The box is a product of three intervals, each cut at the border on its own, so
            // the count is three one-dimensional box sums: frames, then rows, then columns,
            // each narrowing the block to the tile's own frames and rows first.
            boxSumMiddle(b.ind, b.tmp, 1, t.readFrames(), t.readRows() * C, t.g0, t.f0, t.f1, F, bz, az);
            boxSumMiddle(b.tmp, b.ind, votedFrames, t.readRows(), C, t.q0, t.r0, t.r1, R, by, ay);
            boxSumColumns(b.ind, b.tmp, votedFrames * votedRows, C, bx, ax);
            // Ties keep the lower label: a later label must be strictly more frequent. Label 0
            // starts the scan, so a voxel with no counts at all stays 0.
            const int* sum = b.tmp;
            for (size_t v = 0; v < voted; v++)
                if (sum[v] > b.best[v]) {
                    b.best[v] = sum[v];
                    b.res[v] = static_cast<uchar>(c);
                }
        }
        for (int f = 0; f < votedFrames; f++)
            for (int r = 0; r < votedRows; r++)
                std::copy(b.res + (static_cast<size_t>(f) * votedRows + r) * C,
                          b.res + (static_cast<size_t>(f) * votedRows + r + 1) * C,
                          out + (t.f0 + f) * plane + static_cast<size_t>(t.r0 + r) * C);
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
    voteTiles(lab.ptr<uchar>(), out.ptr<uchar>(), shape.z, shape.y, shape.x, sx, sy, sz, numclass);
    if (shape.z == 1 && !flat)
        return cv::Mat(shape.y, shape.x, CV_8UC1, out.ptr<uchar>()).clone();
    return out;
}

void VidSegm::voteInPlace(cv::Mat& I, int sx, int sy, int sz, int numclass) {
    const cv::Point3i shape = labelShape(I);
    CV_Assert(I.isContinuous());
    voteTiles(I.ptr<uchar>(), I.ptr<uchar>(), shape.z, shape.y, shape.x, sx, sy, sz, numclass);
    if (shape.z == 1 && I.dims == 3) I = cv::Mat(shape.y, shape.x, CV_8UC1, I.ptr<uchar>()).clone();
}
