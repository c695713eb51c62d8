// Majority-vote label filter.
#include <algorithm>
#include <vector>

#include "dytex/VidSegm.h"

namespace {

// Box sum along one axis of a contiguous volume viewed as [outer][len][inner]:
// out[v] = sum of in[u] for u from v - before to v + after, cut at 0 and len - 1.
// A sliding sum over whole rows of `inner` elements keeps the loops contiguous.
void boxSumAxis(const std::vector<int>& in, std::vector<int>& out, int outer, int len, int inner, int before,
                int after) {
    for (int o = 0; o < outer; o++) {
        const int* src = in.data() + static_cast<size_t>(o) * len * inner;
        int* dst = out.data() + static_cast<size_t>(o) * len * inner;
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

}  // namespace

cv::Mat VidSegm::maxvotefilt(cv::Mat I, int sx, int sy, int sz, int numclass) {
    CV_Assert(I.type() == CV_8UC1 && (I.dims == 2 || I.dims == 3));
    const bool flat = I.dims == 2;
    const int F = flat ? 1 : I.size[0];
    const int R = flat ? I.rows : I.size[1];
    const int C = flat ? I.cols : I.size[2];
    const cv::Mat lab = I.isContinuous() ? I : I.clone();
    const size_t N = static_cast<size_t>(F) * R * C;
    const uchar* in = lab.ptr<uchar>();

    // Neighbours along an axis of extent s: from v - (s - 1 - s/2) to v + s/2. An extent
    // of 0 or less counts as 1 (the voxel's own position).
    const auto before = [](int s) { return s <= 0 ? 0 : s - 1 - s / 2; };
    const auto after = [](int s) { return s <= 0 ? 0 : s / 2; };

    cv::Mat out = flat ? cv::Mat(R, C, CV_8UC1) : cv::Mat(3, I.size.p, CV_8UC1);
    uchar* res = out.ptr<uchar>();
    std::fill(res, res + N, uchar(0));
    // Counts are plain ints: large windows must not saturate and turn a clear majority
    // into a tie.
    std::vector<int> best(N, 0), ind(N), tmp(N);
    const int top = std::min(numclass, 255);  // no 8-bit voxel holds a larger label
    for (int c = 0; c <= top; c++) {
        for (size_t v = 0; v < N; v++)
            ind[v] = in[v] == c ? 1 : 0;
        // The box is a product of three intervals, each cut at the border on its own, so
        // the count is three one-dimensional box sums: columns, rows, frames.
        boxSumAxis(ind, tmp, F * R, C, 1, before(sy), after(sy));
        boxSumAxis(tmp, ind, F, R, C, before(sx), after(sx));
        boxSumAxis(ind, tmp, 1, F, R * C, before(sz), after(sz));
        // Ties keep the lower label: a later label must be strictly more frequent. Label 0
        // starts the scan, so a voxel with no counts at all stays 0.
        for (size_t v = 0; v < N; v++)
            if (tmp[v] > best[v]) {
                best[v] = tmp[v];
                res[v] = static_cast<uchar>(c);
            }
    }
    if (F == 1 && !flat)
        return cv::Mat(R, C, CV_8UC1, res).clone();
    return out;
}
