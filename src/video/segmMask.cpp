#include "video/segmMask.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "utils/parallelUnits.h"
#include "video/MatVid.h"

namespace {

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
    cv::Mat M = MatVid::create(frames, rows, cols, CV_8U);
    M.setTo(0);

    // Label and centre of every patch; rejected patches get 0.
    const size_t count = locall_mask.size();
    std::vector<uchar> label(count);
    std::vector<cv::Point3i> centre(count);
    for (size_t i = 0, next = 0; i < count; ++i) {
        label[i] = locall_mask[i] ? static_cast<uchar>(classes[next++]) : 0;
        centre[i] = grid.corner(i) + coff;
        if (single) centre[i].z = 0;
    }

    // Ring by ring, every patch claims the still empty pixels of its footprint at that
    // distance from its centre.
    const std::vector<std::vector<RingOffset>> rings = windowRings(winxy);
    const size_t frameBytes = static_cast<size_t>(rows) * cols;
    for (size_t s = 0; s < rings.size(); ++s) {
        progress() << "segm_mask: nn fill " << s << "/" << rings.size() << std::endl;
        for (size_t i = 0; i < count; ++i) {
            if (label[i] == 0) continue;
            const int z0 = std::max(centre[i].z - rz, 0);
            const int z1 = std::min(centre[i].z - rz + zsize, frames);
            for (const RingOffset& o : rings[s]) {
                const int y = centre[i].y + o.dy, x = centre[i].x + o.dx;
                if (y < 0 || y >= rows || x < 0 || x >= cols) continue;
                uchar* v = M.data + static_cast<size_t>(y) * cols + x;
                for (int z = z0; z < z1; ++z)
                    if (v[z * frameBytes] == 0) v[z * frameBytes] = label[i];
            }
        }
    }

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

    if (M.size[0] == 1) return MatVid::frame(M, 0).clone();
    return M;
}
