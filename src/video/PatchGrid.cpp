#include "video/PatchGrid.h"

namespace {

// origin + 0, origin + step, ... along one direction of `size` positions while a window of
// `win` fits there.
void windowStarts(int size, int win, int step, int origin, std::vector<int>& starts) {
    starts.clear();
    for (int s = 0; s <= size - win; s += step) starts.push_back(s + origin);
}

}  // namespace

void PatchGrid::lay(const PatchOptions& opt, const cv::Point3i& size, const cv::Point3i& origin) {
    win = opt.win;
    step = opt.step;
    coff = cv::Point3i(win.x / 2, win.y / 2, win.z / 2);
    vidsize = size;
    windowStarts(size.x, win.x, step.x, origin.x, allx);
    windowStarts(size.y, win.y, step.y, origin.y, ally);
    windowStarts(size.z, win.z, step.z, origin.z, allz);
    accepted.clear();
}
