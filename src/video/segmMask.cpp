#include "video/segmMask.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "utils/parallelUnits.h"
#include "video/MatVid.h"

namespace {

// Frames cleared together by one parallel block.
constexpr int kClearFrames = 4;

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

// Copies plane `src` of dimension `dim` (0 frames, 1 rows, 2 columns) of the volume into
// the planes [from, to).
void replicatePlane(cv::Mat& M, int dim, int src, int from, int to) {
    for (int i = from; i < to; ++i) {
        cv::Range ranges[3] = {cv::Range::all(), cv::Range::all(), cv::Range::all()};
        ranges[dim] = cv::Range(src, src + 1);
        const cv::Mat source = M(ranges);
        ranges[dim] = cv::Range(i, i + 1);
        cv::Mat target = M(ranges);
        source.copyTo(target);
    }
}

// Margins of one dimension: planes before `first` copy it, planes after `last` copy it.
void replicateMargins(cv::Mat& M, int dim, int first, int last) {
    const int size = M.size[dim];
    if (first >= 1 && first < size) replicatePlane(M, dim, first, 0, first);
    if (last >= 0 && last < size - 1) replicatePlane(M, dim, last, last + 1, size);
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
    forEachBlock(frames, kClearFrames, [&](int f0, int f1) {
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
    // Windows [w0, w1) ring by ring, patches in order.
    const auto fill = [&](int w0, int w1) {
        for (const std::vector<RingOffset>& ring : rings)
            for (int w = w0; w < w1; ++w) {
                const int cz = single ? 0 : grid.allz[w] + coff.z;
                const int z0 = std::max(cz - rz, 0), z1 = std::min(cz - rz + zsize, frames);
                size_t next = firstLabel[w];
                for (size_t k = 0; k < perWindow; ++k) {
                    if (!locall_mask[w * perWindow + k]) continue;
                    const uchar label = static_cast<uchar>(classes[next++]);
                    if (label == 0) continue;
                    const cv::Point3i c = grid.corner(w * perWindow + k) + coff;
                    for (const RingOffset& o : ring) {
                        const int y = c.y + o.dy, x = c.x + o.dx;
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
    if (disjoint)
        forEachBlock(windows, 1, [&](int w, int) { fill(w, w + 1); });
    else
        fill(0, windows);

    // Columns, then rows, then frames that no footprint reaches copy the outermost one.
    const int r = winxy / 2;
    if (!grid.allx.empty()) {
        const auto [lo, hi] = std::minmax_element(grid.allx.begin(), grid.allx.end());
        replicateMargins(M, 2, *lo + coff.x - r, *hi + coff.x - r + winxy - 1);
    }
    if (!grid.ally.empty()) {
        const auto [lo, hi] = std::minmax_element(grid.ally.begin(), grid.ally.end());
        replicateMargins(M, 1, *lo + coff.y - r, *hi + coff.y - r + winxy - 1);
    }
    if (frames > 1 && !grid.allz.empty()) {
        const auto [lo, hi] = std::minmax_element(grid.allz.begin(), grid.allz.end());
        replicateMargins(M, 0, *lo + coff.z - rz, *hi + coff.z - rz + zsize - 1);
    }

    if (M.size[0] == 1) M = MatVid::frame(M, 0).clone();
}
