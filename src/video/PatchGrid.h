#pragma once
// The patch grid of one video volume: where the windows start in x, y and time, their size
// and step, and which patches the background test accepted. Patch i is the patch of grid
// position (window w, row r, column c) with i = (w * ally.size() + r) * allx.size() + c: the
// extraction order, windows in time order and within a window rows outer, columns inner.
#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

struct PatchGrid {
    cv::Point3i win;             // columns, rows, frames of a patch
    cv::Point3i step;            // distance between window starts
    cv::Point3i coff;            // corner to centre: floor(win / 2)
    cv::Point3i vidsize;         // columns, rows, frames of the volume
    std::vector<int> allx;       // column starts, ascending
    std::vector<int> ally;       // row starts, ascending
    std::vector<int> allz;       // first frames of the temporal windows, ascending
    std::vector<bool> accepted;  // one flag per patch, in extraction order

    // Patches per temporal window.
    size_t locations() const { return allx.size() * ally.size(); }
    // Corner (x column, y row, z first frame) of patch i.
    cv::Point3i corner(size_t i) const {
        const size_t perWindow = locations();
        const size_t w = i / perWindow, k = i % perWindow;
        return cv::Point3i(allx[k % allx.size()], ally[k / allx.size()], allz[w]);
    }
};
