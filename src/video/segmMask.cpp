#include "video/segmMask.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "utils/parallelUnits.h"
#include "video/detail/LabelMargins.h"
#include "video/MatVid.h"

namespace {

// Frames cleared or given their margins together by one parallel block.
constexpr int kBlockFrames = 4;

struct RingOffset {
    double d;
    int dy, dx;
};

// Offsets (dy, dx) of a winxy x winxy window around its centre cell floor(winxy/2), grouped
// into rings of exactly equal distance, rings in ascending distance.
std::vector<std::vector<RingOffset>> windowRings(int winxy) {
    const int r = winxy / 2;
    std::vector<RingOffset> all;
    for (int a = 0; a < winxy; ++a)
        for (int b = 0; b < winxy; ++b)
            all.push_back({std::sqrt(double((a - r) * (a - r) + (b - r) * (b - r))), a - r, b - r});
    std::stable_sort(all.begin(), all.end(),
                     [](const RingOffset& u, const RingOffset& v) { return u.d < v.d; });
    std::vector<std::vector<RingOffset>> rings;
    for (const RingOffset& o : all) {
        if (rings.empty() || rings.back().front().d != o.d) rings.emplace_back();
        rings.back().push_back(o);
    }
    return rings;
}

}  // namespace

cv::Mat segmMaskFill(const PatchGrid& grid, const std::vector<int>& classes) {
    cv::Mat mask;
    segmMaskFill(grid, classes, mask);
    return mask;
}

void segmMaskFill(const PatchGrid& grid, const std::vector<int>& classes, cv::Mat& M) {
    const std::vector<bool>& locall_mask = grid.accepted;
    CV_Assert(locall_mask.size() == grid.allz.size() * grid.locations());
    // One label per accepted patch, each storable in 8 bits.
    const size_t accepted = std::count(locall_mask.begin(), locall_mask.end(), true);
    CV_Assert(classes.size() == accepted);
    for (int c : classes) CV_Assert(c >= 0 && c <= 255);

    const int winxy = grid.win.x;
    const cv::Point3i& coff = grid.coff;
    const bool single = grid.allz.size() == 1;
    // A single temporal window stands for every frame: one frame of labels.
    const int frames = single ? 1 : grid.vidsize.z, rows = grid.vidsize.y, cols = grid.vidsize.x;
    const int zsize = single ? 1 : grid.step.z;
    const int rz = zsize / 2;
    const int sizes[3] = {frames, rows, cols};
    M.create(3, sizes, CV_8U);
    const size_t frameBytes = static_cast<size_t>(rows) * cols;
    // Cleared in parallel: the first touch of new pages is shared by the threads.
    forEachBlock(frames, kBlockFrames, [&](int f0, int f1) {
        std::fill(M.data + f0 * frameBytes, M.data + f1 * frameBytes, uchar(0));
    });

    // Ring by ring, every patch claims the still empty pixels of its footprint at that
    // distance from its centre. The footprints of different temporal windows lie in different
    // frames, so the windows are filled in parallel, each ring by ring over its own patches in
    // order: every pixel is claimed by the patch that claims it in a serial fill.
    const std::vector<std::vector<RingOffset>> rings = windowRings(winxy);
    for (size_t s = 0; s < rings.size(); ++s)
        progress() << "segm_mask: nn fill " << s << "/" << rings.size() << std::endl;
    const size_t perWindow = grid.locations();
    const int windows = static_cast<int>(grid.allz.size());
    // The label index of each window's first patch: the accepted patches before it.
    std::vector<size_t> firstLabel(windows + 1, 0);
    for (int w = 0; w < windows; ++w)
        firstLabel[w + 1] = firstLabel[w] + std::count(locall_mask.begin() + w * perWindow,
                                                       locall_mask.begin() + (w + 1) * perWindow, true);
    // Windows [w0, w1) ring by ring, patches in order, each claiming pixels in `depth` frames
    // from the first frame of its window's frames (at most all of them).
    const size_t nx = grid.allx.size(), ny = grid.ally.size();
    // The frames [first, end) of window w: zsize frames around its centre frame, cut at the volume.
    const auto windowFrames = [&](int w) {
        const int cz = single ? 0 : grid.allz[w] + coff.z;
        return std::make_pair(std::max(cz - rz, 0), std::min(cz - rz + zsize, frames));
    };
    const auto fill = [&](int w0, int w1, int depth) {
        for (const std::vector<RingOffset>& ring : rings)
            for (int w = w0; w < w1; ++w) {
                const auto [z0, end] = windowFrames(w);
                const int z1 = std::min(end, z0 + depth);
                size_t next = firstLabel[w], k = w * perWindow;
                for (size_t iy = 0; iy < ny; ++iy)
                    for (size_t ix = 0; ix < nx; ++ix, ++k) {
                        if (!locall_mask[k]) continue;
                        const uchar label = static_cast<uchar>(classes[next++]);
                        if (label == 0) continue;
                        const int cy = grid.ally[iy] + coff.y, cx = grid.allx[ix] + coff.x;
                        for (const RingOffset& o : ring) {
                            const int y = cy + o.dy, x = cx + o.dx;
                            if (y < 0 || y >= rows || x < 0 || x >= cols) continue;
                            uchar* v = M.data + static_cast<size_t>(y) * cols + x;
                            for (int z = z0; z < z1; ++z)
                                if (v[z * frameBytes] == 0) v[z * frameBytes] = label;
                        }
                    }
            }
    };
    // A grid of hand-made window starts closer than a step apart is filled serially.
    bool disjoint = true;
    for (int w = 1; w < windows; ++w) disjoint = disjoint && grid.allz[w] - grid.allz[w - 1] >= zsize;
    if (disjoint) {
        // A window's frames are its own and start empty, so they take the same claims: the
        // first one is filled and copied to the others.
        forEachBlock(windows, 1, [&](int w, int) {
            fill(w, w + 1, 1);
            const auto [z0, z1] = windowFrames(w);
            for (int z = z0 + 1; z < z1; ++z)
                std::copy(M.data + z0 * frameBytes, M.data + (z0 + 1) * frameBytes, M.data + z * frameBytes);
        });
    } else {
        fill(0, windows, frames);
    }

    // Columns, then rows, then frames that no footprint reaches copy the outermost one; the
    // frames in parallel.
    const int r = winxy / 2;
    const auto reach = [](const std::vector<int>& starts, int off, int size) {
        video_detail::Reach span;
        if (starts.empty()) return span;
        const auto [lo, hi] = std::minmax_element(starts.begin(), starts.end());
        span.first = *lo + off;
        span.last = *hi + off + size - 1;
        return span;
    };
    const video_detail::Reach x = reach(grid.allx, coff.x - r, winxy), y = reach(grid.ally, coff.y - r, winxy);
    forEachBlock(frames, kBlockFrames, [&](int f0, int f1) {
        for (int f = f0; f < f1; ++f) video_detail::replicateMargins(M.data + f * frameBytes, cols, rows, cols, 1, x, y);
    });
    const video_detail::Reach z = frames > 1 ? reach(grid.allz, coff.z - rz, zsize) : video_detail::Reach();
    forEachBlock(frames, kBlockFrames, [&](int f0, int f1) {
        for (int f = f0; f < f1; ++f) {
            int from = f;
            if (f < z.first && z.copiesBefore(frames)) from = z.first;
            if (f > z.last && z.copiesAfter(frames)) from = z.last;
            if (from != f)
                std::copy(M.data + from * frameBytes, M.data + (from + 1) * frameBytes, M.data + f * frameBytes);
        }
    });

    if (M.size[0] == 1) M = MatVid::frame(M, 0).clone();
}
