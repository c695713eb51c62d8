// Majority vote of a label volume, in tiles.
#include "video/labelVote.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "utils/parallelUnits.h"
#include "utils/raise.h"

namespace {

// The vote runs in tiles of this many frames and rows (all columns), in parallel: small enough
// that the tile's counts stay in the core's cache and that every thread has tiles to vote.
constexpr int kVoteFrames = 8;
constexpr int kVoteRows = 16;
// Frames voted by one parallel pass (a wave): two slabs of tiles, enough for every thread,
// while the wave's buffer of votes stays a few frames.
constexpr int kWaveFrames = 2 * kVoteFrames;
// Column windows up to this extent are summed directly, in vectorised shifted adds.
constexpr int kDirectColumns = 16;

// Neighbours along an axis of extent s: from v - (s - 1 - s/2) to v + s/2. An extent of 0 or
// less counts as 1 (the voxel's own position). A reach beyond the len - 1 other positions of
// the axis finds nothing more, so it is cut there: the sums and sizes below then stay within
// the volume's own, whatever the extent.
int before(int s, int len) { return s <= 0 ? 0 : std::min(s - 1 - s / 2, len - 1); }
int after(int s, int len) { return s <= 0 ? 0 : std::min(s / 2, len - 1); }

// One tile: voted frames [f0, f1) and rows [r0, r1), which read frames [g0, g1) and rows
// [q0, q1) (the box around them, cut at the volume's border).
struct Tile {
    int f0, f1, g0, g1, r0, r1, q0, q1;
    int readFrames() const { return g1 - g0; }
    int readRows() const { return q1 - q0; }
};

// Sliding box sum along the middle axis of a contiguous [outer][len][inner] block, for the
// outputs v in [v0, v1) of a volume axis of `total` positions whose positions [u0, u0 + len)
// the block holds: out[o][v - v0][k] = sum of in[o][u - u0][k] for u from v - b to v + a,
// cut at 0 and total - 1 (the block holds all of them). The inner loops are contiguous.
template <class Count>
void boxSumMiddle(const Count* in, Count* out, int outer, int len, int inner, int u0, int v0, int v1, int total,
                  int b, int a) {
    const int outLen = v1 - v0;
    for (int o = 0; o < outer; o++) {
        const Count* src = in + static_cast<size_t>(o) * len * inner;
        Count* dst = out + static_cast<size_t>(o) * outLen * inner;
        std::fill(dst, dst + inner, Count(0));
        for (int u = std::max(v0 - b, 0); u <= std::min(v0 + a, total - 1); u++) {
            const Count* row = src + static_cast<size_t>(u - u0) * inner;
            for (int k = 0; k < inner; k++) dst[k] += row[k];
        }
        for (int v = v0 + 1; v < v1; v++) {
            Count* cur = dst + static_cast<size_t>(v - v0) * inner;
            const Count* prev = cur - inner;
            const int enter = v + a, leave = v - b - 1;
            for (int k = 0; k < inner; k++) cur[k] = prev[k];
            if (enter < total) {
                const Count* row = src + static_cast<size_t>(enter - u0) * inner;
                for (int k = 0; k < inner; k++) cur[k] += row[k];
            }
            if (leave >= 0) {
                const Count* row = src + static_cast<size_t>(leave - u0) * inner;
                for (int k = 0; k < inner; k++) cur[k] -= row[k];
            }
        }
    }
}

// Box sum along each of `rows` rows of C elements: out[x] = sum of in[u] for u from x - b to
// x + a, cut at 0 and C - 1. Narrow windows add shifted rows (vectorised); wide ones slide.
template <class Count>
void boxSumColumns(const Count* in, Count* out, int rows, int C, int b, int a) {
    if (b + a + 1 > kDirectColumns) {
        boxSumMiddle(in, out, rows, C, 1, 0, 0, C, C, b, a);
        return;
    }
    for (int r = 0; r < rows; r++) {
        const Count* src = in + static_cast<size_t>(r) * C;
        Count* dst = out + static_cast<size_t>(r) * C;
        const int lo = std::min(b, C), hi = std::max(lo, C - a);
        // Borders, cut: element by element.
        const auto edge = [&](int x) {
            int sum = 0;
            for (int u = std::max(x - b, 0); u <= std::min(x + a, C - 1); u++) sum += src[u];
            dst[x] = static_cast<Count>(sum);
        };
        for (int x = 0; x < lo; x++) edge(x);
        for (int x = hi; x < C; x++) edge(x);
        // Interior: the whole window lies in the row.
        for (int x = lo; x < hi; x++) dst[x] = src[x - b];
        for (int d = 1 - b; d <= a; d++) {
            const Count* shifted = src + d;
            for (int x = lo; x < hi; x++) dst[x] += shifted[x];
        }
    }
}

// The voxels of one tile's buffers.
struct TileShape {
    int voted = 0;  // voxels voted on
    int read = 0;   // voxels read: the voted ones and the box's margins
    bool operator==(const TileShape& o) const { return voted == o.voted && read == o.read; }
};

// The working buffers of one tile: labels read, indicator, box sums, best counts. Arrays not
// initialised: nothing is read before it is written.
template <class Count>
struct TileBuffers {
    explicit TileBuffers(const TileShape& s)
        : best(new Count[s.voted]), ind(new Count[s.read]), tmp(new Count[s.read]), labels(new uchar[s.read]),
          res(new uchar[s.voted]) {}
    std::unique_ptr<Count[]> best, ind, tmp;
    std::unique_ptr<uchar[]> labels, res;
};

// The calling thread's bytes for the votes of a wave and the frames saved before it, kept for
// its next vote. Not cleared: every byte is written before it is read, so the pages are first
// touched by the parallel passes that write them, not by one thread beforehand.
uchar* voteStorage(size_t bytes) {
    thread_local std::unique_ptr<uchar[]> storage;
    thread_local size_t held = 0;
    if (held < bytes) {
        // The old bytes go first, so that the two are never held at once.
        storage.reset();
        held = 0;
        storage.reset(new uchar[bytes]);
        held = bytes;
    }
    return storage.get();
}

// How the vote of an F x R x C volume reaches and what it holds: the box's reach before and
// after each voxel along each axis, the frames of a wave and the voxels of the largest tile's
// buffers.
struct VoteLayout {
    int bz, az, by, ay, bx, ax;
    int waveFrames;
    double maxRead, maxVoted;
    // The most voxels a box counts (cut at the border), which sets the type of the counts.
    double boxVoxels;
};

VoteLayout voteLayout(int F, int R, int C, int sx, int sy, int sz) {
    VoteLayout l;
    l.bz = before(sz, F), l.az = after(sz, F), l.by = before(sx, R), l.ay = after(sx, R), l.bx = before(sy, C),
    l.ax = after(sy, C);
    l.waveFrames = std::min(F, kWaveFrames);
    l.maxRead = static_cast<double>(std::min(F, kVoteFrames + l.bz + l.az)) * std::min(R, kVoteRows + l.by + l.ay) * C;
    l.maxVoted = static_cast<double>(std::min(F, kVoteFrames)) * std::min(R, kVoteRows) * C;
    l.boxVoxels = static_cast<double>(std::min(l.bz + l.az + 1, F)) * std::min(l.by + l.ay + 1, R) *
                  std::min(l.bx + l.ax + 1, C);
    return l;
}

// Bytes of the counts of one voxel in the type that counts boxes of `boxVoxels` voxels.
size_t countBytes(double boxVoxels) {
    if (boxVoxels <= std::numeric_limits<uint8_t>::max()) return sizeof(uint8_t);
    if (boxVoxels <= std::numeric_limits<uint16_t>::max()) return sizeof(uint16_t);
    return sizeof(int);
}

}  // namespace

// Majority vote of the F x R x C labels `in` into `out`, continuous volumes that may be the
// same memory. The frames are voted in waves of consecutive frames, the tiles of a wave in
// parallel, each reading its box around its own voxels and keeping its votes in the wave's
// buffer; only when every tile of the wave has read are the votes written to `out`. Voting in
// place then reads original labels: the frames after the wave are not written yet, and the
// frames before it that later boxes reach are saved, as they were, before being overwritten.
void voteTiles(const uchar* in, uchar* out, int F, int R, int C, int sx, int sy, int sz, int numclass) {
    if (F == 0 || R == 0 || C == 0) return;  // no voxel to vote (and no reach along an empty axis)
    const size_t plane = static_cast<size_t>(R) * C;
    const VoteLayout layout = voteLayout(F, R, C, sx, sy, sz);
    const int bz = layout.bz, az = layout.az, by = layout.by, ay = layout.ay, bx = layout.bx, ax = layout.ax;
    const int bands = (R + kVoteRows - 1) / kVoteRows;
    const int top = std::min(numclass, 255);  // no 8-bit voxel holds a larger label
    // The original labels of the last bz frames before a wave, frame f in slot f % bz.
    const int saved = bz;
    const int waveFrames = layout.waveFrames;
    uchar* const votes = voteStorage((static_cast<size_t>(waveFrames) + saved) * plane);
    uchar* const ring = votes + static_cast<size_t>(waveFrames) * plane;
    // Row r of frame f as the tiles of the wave from frame w0 read it.
    const auto rowOf = [&](int w0, int f, int r) {
        const uchar* frame = f < w0 ? ring + static_cast<size_t>(f % saved) * plane : in + f * plane;
        return frame + static_cast<size_t>(r) * C;
    };
    // Tile i of the wave [w0, w1): slabs of frames outer, bands of rows inner.
    const auto tileOf = [&](int w0, int w1, int i) {
        Tile t;
        t.f0 = w0 + (i / bands) * kVoteFrames;
        t.f1 = std::min(w1, t.f0 + kVoteFrames);
        t.g0 = std::max(0, t.f0 - bz);
        t.g1 = std::min(F, t.f1 + az);
        t.r0 = (i % bands) * kVoteRows;
        t.r1 = std::min(R, t.r0 + kVoteRows);
        t.q0 = std::max(0, t.r0 - by);
        t.q1 = std::min(R, t.r1 + ay);
        return t;
    };
    // The largest tile's buffers, the same for every tile so that a thread keeps them.
    if (layout.maxRead > std::numeric_limits<int>::max())
        DT_RAISE("the vote's box of " + std::to_string(static_cast<size_t>(layout.maxRead)) +
                 " voxels per tile is too large");
    const TileShape bufferShape{static_cast<int>(layout.maxVoted), static_cast<int>(layout.maxRead)};
    // The counts are kept in the narrowest type that holds the most voxels a box counts: large
    // windows must not saturate and turn a clear majority into a tie, and small ones keep a
    // tile's counts in the core's cache. A sliding sum may pass the type's range between
    // adding a row and removing one, but unsigned arithmetic is modular and the count itself
    // fits, so it comes out exact.
    const double boxVoxels = layout.boxVoxels;

    // The tiles of the wave [w0, w1) in parallel, counting in the type of countType.
    const auto voteWave = [&](auto countType, int w0, int w1) {
        using Count = decltype(countType);
        const int slabs = (w1 - w0 + kVoteFrames - 1) / kVoteFrames;
        forEachBlock(slabs * bands, 1, [&](int i, int) {
            const Tile t = tileOf(w0, w1, i);
            const int votedFrames = t.f1 - t.f0, votedRows = t.r1 - t.r0;
            const size_t read = static_cast<size_t>(t.readFrames()) * t.readRows() * C;
            const size_t voted = static_cast<size_t>(votedFrames) * votedRows * C;
            TileBuffers<Count>& b = threadScratch<TileBuffers<Count>>(bufferShape);
            Count *const best = b.best.get(), *const ind = b.ind.get(), *const tmp = b.tmp.get();
            uchar *const labels = b.labels.get(), *const res = b.res.get();
            uchar* l = labels;
            for (int f = t.g0; f < t.g1; f++)
                for (int r = t.q0; r < t.q1; r++) {
                    const uchar* row = rowOf(w0, f, r);
                    l = std::copy(row, row + C, l);
                }

            std::fill(res, res + voted, uchar(0));
            std::fill(best, best + voted, Count(0));
            for (int c = 0; c <= top; c++) {
                for (size_t v = 0; v < read; v++) ind[v] = labels[v] == c ? Count(1) : Count(0);
                // The box is a product of three intervals, each cut at the border on its own, so
                // the count is three one-dimensional box sums: frames, then rows, then columns,
                // each narrowing the block to the tile's own frames and rows first.
                boxSumMiddle(ind, tmp, 1, t.readFrames(), t.readRows() * C, t.g0, t.f0, t.f1, F, bz, az);
                boxSumMiddle(tmp, ind, votedFrames, t.readRows(), C, t.q0, t.r0, t.r1, R, by, ay);
                boxSumColumns(ind, tmp, votedFrames * votedRows, C, bx, ax);
                // Ties keep the lower label: a later label must be strictly more frequent. Label 0
                // starts the scan, so a voxel with no counts at all stays 0.
                for (size_t v = 0; v < voted; v++)
                    if (tmp[v] > best[v]) {
                        best[v] = tmp[v];
                        res[v] = static_cast<uchar>(c);
                    }
            }
            for (int f = 0; f < votedFrames; f++)
                for (int r = 0; r < votedRows; r++)
                    std::copy(res + (static_cast<size_t>(f) * votedRows + r) * C,
                              res + (static_cast<size_t>(f) * votedRows + r + 1) * C,
                              votes + (t.f0 - w0 + f) * plane + static_cast<size_t>(t.r0 + r) * C);
        });
    };

    for (int w0 = 0; w0 < F; w0 += kWaveFrames) {
        const int w1 = std::min(F, w0 + kWaveFrames);
        if (countBytes(boxVoxels) == sizeof(uint8_t))
            voteWave(uint8_t(), w0, w1);
        else if (countBytes(boxVoxels) == sizeof(uint16_t))
            voteWave(uint16_t(), w0, w1);
        else
            voteWave(int(), w0, w1);
        // Every tile of the wave has read its box: band by band, the frames of the wave that
        // later boxes reach back to are saved, then the wave's votes are written.
        const int firstSaved = w1 < F ? std::max(w0, w1 - saved) : w1;
        forEachBlock(bands, 1, [&](int band, int) {
            const size_t rows0 = static_cast<size_t>(band) * kVoteRows * C;
            const size_t bytes = static_cast<size_t>(std::min(R, (band + 1) * kVoteRows)) * C - rows0;
            for (int f = firstSaved; f < w1; f++)
                std::copy(in + f * plane + rows0, in + f * plane + rows0 + bytes,
                          ring + static_cast<size_t>(f % saved) * plane + rows0);
            for (int f = w0; f < w1; f++)
                std::copy(votes + (f - w0) * plane + rows0, votes + (f - w0) * plane + rows0 + bytes,
                          out + f * plane + rows0);
        });
    }
}

double voteTileMemory(std::int64_t frames, int rows, int cols, int sx, int sy, int sz) {
    const int F = static_cast<int>(std::min<std::int64_t>(frames, std::numeric_limits<int>::max()));
    const VoteLayout l = voteLayout(F, rows, cols, sx, sy, sz);
    // The votes of a wave and the frames saved before it (voteStorage); a tile's buffers
    // (TileBuffers) in the type of the counts, and in each narrower one, which a shorter video
    // of the sequence may count in.
    double bytes = (static_cast<double>(l.waveFrames) + l.bz) * rows * cols;
    for (size_t c = 1; c <= countBytes(l.boxVoxels); c *= 2) bytes += (2.0 * c + 1) * l.maxRead + (c + 1.0) * l.maxVoted;
    return bytes;
}
