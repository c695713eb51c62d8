// The reused storage of the HEM statistics.
#include "dytex/detail/HemWorkspace.h"

#include "dytex/detail/EstatsFilter.h"

namespace dytex_detail {

// Searches the idle cubes under the lock for one with the same three sizes, removes it by moving
// the last one into its slot, and zeroes it after the lock is released; with no match it allocates
// a new zeroed cube.
cv::Mat CubeStash::take(int frames, int rows, int cols) {
    cv::Mat cube;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t k = 0; k < idle.size(); ++k)
            if (idle[k].size[0] == frames && idle[k].size[1] == rows && idle[k].size[2] == cols) {
                cube = idle[k];
                idle[k] = idle.back();
                idle.pop_back();
                break;
            }
    }
    if (cube.empty()) return zeroCube(frames, rows, cols);
    setZero(cube);
    return cube;
}

void CubeStash::giveBack(cv::Mat& cube) {
    // Only a 3-D cube whose buffer has no other reference is kept, so a cube still shared
    // elsewhere is never handed out again; the caller's header is released either way.
    if (cube.dims == 3 && cube.u && cube.u->refcount == 1) {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(cube);
    }
    cube.release();
}

// Reads each entry with at<double>, so s must be CV_64F; an empty matrix yields true.
bool isAllZero(const cv::Mat& s) {
    for (int k = 0; k < s.rows; ++k)
        for (int l = 0; l < s.cols; ++l)
            if (!(s.at<double>(k, l) == 0.0)) return false;
    return true;
}

}  // namespace dytex_detail
