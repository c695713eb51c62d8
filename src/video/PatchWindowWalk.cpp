#include "video/PatchWindowWalk.h"

#include <algorithm>
#include <memory>

#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

namespace {

// Consecutive temporal windows streamed through one extractor by one parallel block; a fixed
// number, so that the blocks are the same for any thread count.
constexpr int kWindowsPerBlock = 2;

// Accepted patches gathered together: about one grid row of a frame, whose buffer rows stay
// in cache while all pixels of the block's patches are copied.
constexpr int kGatherBlock = 64;

}  // namespace

PatchWindowWalk::PatchWindowWalk(const cv::Mat& vol, const PatchOptions& opt, cv::Point3i origin)
    : opt_(opt), vol_(vol), pe_(opt, vol.size[1], vol.size[2]), streamed_(0), accepted_(0) {
    CV_Assert(vol.dims == 3);
    layGrid(origin);
    sources_.reserve(grid_.locations());
}

void PatchWindowWalk::layGrid(cv::Point3i origin) {
    grid_.lay(opt_, cv::Point3i(vol_.size[2], vol_.size[1], vol_.size[0]), origin);
    grid_.accepted.reserve(grid_.allz.size() * grid_.locations());
}

void PatchWindowWalk::restart(const cv::Mat& vol, cv::Point3i origin) {
    CV_Assert(vol.dims == 3 && vol.size[1] == pe_.vrows && vol.size[2] == pe_.vcols);
    vol_ = vol;
    layGrid(origin);
    streamed_ = 0;
    accepted_ = 0;
    pe_.restart();
}

PatchWindowWalk& PatchWindowWalk::ofThread(const cv::Mat& vol, const PatchOptions& opt, cv::Point3i origin) {
    thread_local std::unique_ptr<PatchWindowWalk> walk;
    CV_Assert(vol.dims == 3);
    const auto sameOptions = [](const PatchOptions& a, const PatchOptions& b) {
        return a.win == b.win && a.step == b.step && a.normopt == b.normopt && a.minvar == b.minvar &&
               a.minvarf == b.minvarf;
    };
    if (walk && sameOptions(walk->opt_, opt) && walk->pe_.vrows == vol.size[1] && walk->pe_.vcols == vol.size[2])
        walk->restart(vol, origin);
    else
        walk = std::make_unique<PatchWindowWalk>(vol, opt, origin);
    return *walk;
}

bool PatchWindowWalk::next() {
    if (vol_.empty()) return false;
    const int len = streamed_ == 0 ? grid_.win.z : grid_.step.z;
    if (streamed_ + len > vol_.size[0]) {
        // The volume is let go once streamed: a walk kept by a thread must not hold a video.
        vol_.release();
        return false;
    }
    const cv::Mat chunk =
        MatVid::subvid(vol_, cv::Range(streamed_, streamed_ + len), cv::Range::all(), cv::Range::all());
    if (!pe_.addFrames(chunk)) DT_RAISE("something wrong!");
    streamed_ += len;
    accepted_ = static_cast<int>(std::count(pe_.locyx_mask.begin(), pe_.locyx_mask.end(), true));
    grid_.accepted.insert(grid_.accepted.end(), pe_.locyx_mask.begin(), pe_.locyx_mask.end());
    return true;
}

void PatchWindowWalk::writeAccepted(cv::Mat& cube, int first) {
    const int tau = grid_.win.z, H = grid_.win.y, W = grid_.win.x;
    CV_Assert(cube.dims == 3 && cube.type() == CV_64F && cube.isContinuous());
    CV_Assert(cube.size[0] == tau && cube.size[1] == H * W);
    CV_Assert(first >= 0 && first + accepted_ <= cube.size[2]);
    if (accepted_ == 0) return;

    // Every patch is a view into the extractor's buffer or a matrix of its own of the same
    // shape, so one offset table serves them all.
    const std::vector<cv::Mat>& patches = pe_.patches;
    sources_.clear();
    for (size_t k = 0; k < patches.size(); ++k)
        if (pe_.locyx_mask[k]) sources_.push_back(patches[k].ptr<double>());
    const size_t frameStep = patches[0].step[0] / sizeof(double);
    const size_t rowStep = patches[0].step[1] / sizeof(double);
    const int n = accepted_;
    const double* const* src = sources_.data();

    // Blocks of consecutive accepted patches lie close together in the buffer; within a block
    // each cube row (t, p) takes one pixel of every patch, so the writes run contiguously
    // while the reads stay in the few buffer rows the block covers.
    for (int j0 = 0; j0 < n; j0 += kGatherBlock) {
        const int j1 = std::min(n, j0 + kGatherBlock);
        for (int t = 0; t < tau; ++t)
            for (int x = 0; x < W; ++x)
                for (int y = 0; y < H; ++y) {
                    double* dst = cube.ptr<double>(t, x * H + y) + first;
                    const size_t off = t * frameStep + y * rowStep + x;
                    for (int j = j0; j < j1; ++j) dst[j] = src[j][off];
                }
    }
}

cv::Mat patchCubeIn(cv::Mat& storage, int tau, int m, int N) {
    CV_Assert(tau > 0 && m > 0 && N > 0);
    // One storage row per patch slot: any leading rows form a continuous block.
    if (storage.rows < N || storage.cols != tau * m || storage.type() != CV_64F || !storage.isContinuous())
        storage.create(N, tau * m, CV_64F);
    const int sizes[3] = {tau, m, N};
    return storage.rowRange(0, N).reshape(1, 3, sizes);
}

void forEachWindow(const cv::Mat& vol, const PatchOptions& opt, cv::Point3i origin,
                   const std::function<void(int, PatchWindowWalk&)>& visit) {
    CV_Assert(vol.dims == 3);
    const cv::Point3i& win = opt.win;
    const cv::Point3i& step = opt.step;
    PatchGrid grid;
    grid.lay(opt, cv::Point3i(vol.size[2], vol.size[1], vol.size[0]));
    const int windows = static_cast<int>(grid.allz.size());
    forEachBlock(windows, kWindowsPerBlock, [&](int w0, int w1) {
        // Window w starts at frame w step.z of vol; the block's frames are its windows' alone.
        const int z0 = w0 * step.z, z1 = (w1 - 1) * step.z + win.z;
        const cv::Mat frames = MatVid::subvid(vol, cv::Range(z0, z1), cv::Range::all(), cv::Range::all());
        PatchWindowWalk& walk = PatchWindowWalk::ofThread(frames, opt, cv::Point3i(origin.x, origin.y, origin.z + z0));
        for (int w = w0; walk.next(); ++w) visit(w, walk);
    });
}
