#pragma once
// The patch grid of one video volume: where the windows start in x, y and time, their size
// and step, and which patches the background test accepted. Patch i is the patch of grid
// position (window w, row r, column c) with i = (w * ally.size() + r) * allx.size() + c: the
// extraction order, windows in time order and within a window rows outer, columns inner.
#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

#include "video/PatchOptions.h"

struct PatchGrid {
    cv::Point3i win;             // columns, rows, frames of a patch
    cv::Point3i step;            // distance between window starts
    cv::Point3i coff;            // corner to centre: floor(win / 2)
    cv::Point3i vidsize;         // columns, rows, frames of the volume
    std::vector<int> allx;       // column starts, ascending
    std::vector<int> ally;       // row starts, ascending
    std::vector<int> allz;       // first frames of the temporal windows, ascending
    std::vector<bool> accepted;  // one flag per patch, in extraction order

    // Lays the grid of opt's windows over a volume of vidsize (columns, rows, frames): the
    // windows start at 0, step, 2 step, ... along each direction while a window fits, every
    // start moved by origin (the corner of the volume in a larger one it was cut from). The
    // accept flags are cleared; the memory of the starts is reused.
    void lay(const PatchOptions& opt, const cv::Point3i& vidsize, const cv::Point3i& origin = cv::Point3i(0, 0, 0));

    // Patches per temporal window.
    size_t locations() const { return allx.size() * ally.size(); }
    // Corner (x column, y row, z first frame) of patch i.
    cv::Point3i corner(size_t i) const {
        const size_t perWindow = locations();
        const size_t w = i / perWindow, k = i % perWindow;
        return cv::Point3i(allx[k % allx.size()], ally[k / allx.size()], allz[w]);
    }
};
