// The reused storage of the HEM statistics.
#include "dytex/hem/HemWorkspace.h"

#include <cstring>

#include "utils/parallelUnits.h"
#include "video/MatVid.h"

namespace dytex_detail {

namespace {

// Fills a CV_64F matrix with zeros.
void setZero(cv::Mat& m) {
    if (m.isContinuous())
        std::memset(m.data, 0, m.total() * m.elemSize());  // all bits zero is +0.0
    else
        m.setTo(0.0);
}

// A new {frames, rows, cols} CV_64F cube filled with zeros.
cv::Mat zeroCube(int frames, int rows, int cols) {
    cv::Mat c = MatVid::create(frames, rows, cols, CV_64F);
    setZero(c);
    return c;
}

// A workspace and a storage as thread scratch, which have one shape each.
struct AnyShape {
    bool operator==(const AnyShape&) const { return true; }
};
struct ThreadWorkspace {
    explicit ThreadWorkspace(const AnyShape&) {}
    HemWorkspace workspace;
};
struct ThreadStorage {
    explicit ThreadStorage(const AnyShape&) {}
    Buffer storage;
};

}  // namespace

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
    if (cube.dims == 3 && cube.u && cube.u->refcount == 1) {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(cube);
    }
    cube.release();
}

HemWorkspace& threadWorkspace() { return threadScratch<ThreadWorkspace>(AnyShape{}).workspace; }

double* threadStorage(size_t doubles) {
    Buffer& b = threadScratch<ThreadStorage>(AnyShape{}).storage;
    if (b.size() < doubles) {
        Buffer().swap(b);  // the old storage goes before the new one is made
        b.resize(doubles);
    }
    return b.data();
}

}  // namespace dytex_detail
