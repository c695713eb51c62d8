/*
 * Computes the reference majority vote directly. Each voxel counts the labels in its own clipped
 * box, with no tiling and no reuse between neighbouring boxes.
 */
#include "support/VoteOracle.h"

#include <vector>

namespace dttest {

cv::Mat oracleVote(const cv::Mat& I, int sx, int sy, int sz, int numclass) {
    const bool flat = I.dims == 2;
    const int F = flat ? 1 : I.size[0], R = flat ? I.rows : I.size[1], C = flat ? I.cols : I.size[2];
    // The extent s is split into s-1-s/2 voxels before the voxel and s/2 after it. So s = 4 gives
    // 1 before and 2 after, s = 3 gives one on each side, and s <= 0 gives a box of a single
    // voxel.
    const auto lo = [](int s) { return s <= 0 ? 0 : s - 1 - s / 2; };
    const auto hi = [](int s) { return s <= 0 ? 0 : s / 2; };
    // The clone has continuous storage, which the flat indices below rely on.
    const cv::Mat lab = I.clone();
    const uchar* in = lab.ptr<uchar>();
    // I.size.p gives the three extents of a 3-D input. An input of one frame, whether 2-D or 3-D,
    // gets an R x C result.
    cv::Mat out = F == 1 ? cv::Mat(R, C, CV_8UC1) : cv::Mat(3, I.size.p, CV_8UC1);
    uchar* res = out.ptr<uchar>();
    for (int f = 0; f < F; f++)
        for (int r = 0; r < R; r++)
            for (int c = 0; c < C; c++) {
                std::vector<long> count(numclass + 1, 0);
                for (int g = f - lo(sz); g <= f + hi(sz); g++)
                    for (int q = r - lo(sx); q <= r + hi(sx); q++)
                        for (int d = c - lo(sy); d <= c + hi(sy); d++) {
                            if (g < 0 || g >= F || q < 0 || q >= R || d < 0 || d >= C)
                                continue;
                            const int label = in[(static_cast<size_t>(g) * R + q) * C + d];
                            // Labels above numclass are not counted at all.
                            if (label <= numclass)
                                count[label]++;
                        }
                // The search starts at 0 and moves only on a strictly larger count, so ties go to
                // the lower label. A box whose labels are all out of range yields 0.
                int best = 0;
                for (int l = 1; l <= numclass; l++)
                    if (count[l] > count[best])
                        best = l;
                res[(static_cast<size_t>(f) * R + r) * C + c] = static_cast<uchar>(best);
            }
    return out;
}

}  // namespace dttest
