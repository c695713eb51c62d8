#include "video/PatchSequences.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <limits>
#include <string>

#include "utils/raise.h"
#include "video/MatVid.h"
#include "video/detail/PatchNormalisation.h"
#include "video/detail/TemporalMean.h"
#include "video/PatchWindowWalk.h"

namespace {

// Tells readers apart, also one made where an earlier one was.
std::atomic<uint64_t> readersMade{0};

}  // namespace

PatchSequences::PatchSequences(const cv::Mat& vid, const PatchOptions& opt)
    : SequenceBlocks(0, 0, 0), opt_(opt), id_(++readersMade) {
    if (vid.dims != 3 || vid.channels() != 1) DT_RAISE("patches are cut from a frames x rows x cols single-channel video");
    vid_ = vid;
    if (vid.depth() != CV_8U && vid.depth() != CV_64F) vid.convertTo(vid_, CV_64F);
    const cv::Point3i& win = opt.win;
    if (vid.size[1] < win.y || vid.size[2] < win.x)
        DT_RAISE("frames of " + std::to_string(vid.size[1]) + " x " + std::to_string(vid.size[2]) +
                 " pixels are smaller than the patch window");

    grid_.lay(opt, cv::Point3i(vid.size[2], vid.size[1], vid.size[0]));
    const size_t perWindow = grid_.locations(), total = grid_.allz.size() * perWindow;

    allKept_ = opt.minvar == 0;
    if (allKept_) {
        grid_.accepted.assign(total, true);
    } else {
        // The background test is the extractor's own, run window by window in parallel
        // blocks; only its flags are kept.
        std::vector<char> flags(total);
        forEachWindow(vid_, opt, cv::Point3i(0, 0, 0), [&](int w, PatchWindowWalk& walk) {
            const std::vector<bool>& mask = walk.extractor().locyx_mask;
            std::copy(mask.begin(), mask.end(), flags.begin() + w * perWindow);
        });
        grid_.accepted.assign(flags.begin(), flags.end());
        for (size_t i = 0; i < total; ++i)
            if (flags[i]) kept_.push_back(i);
        // Every patch accepted: the grid index is the patch index.
        allKept_ = kept_.size() == total;
        if (allKept_) std::vector<size_t>().swap(kept_);
    }
    const size_t count = allKept_ ? total : kept_.size();
    if (count > static_cast<size_t>(std::numeric_limits<int>::max()))
        DT_RAISE("the video holds " + std::to_string(count) + " patches, more than can be indexed");
    setShape(win.z, win.x * win.y, static_cast<int>(count));
    const int windows = static_cast<int>(grid_.allz.size());
    windowFirst_.assign(windows + 1, 0);
    for (int w = 0; w < windows; ++w)
        windowFirst_[w + 1] =
            windowFirst_[w] + static_cast<int>(std::count(grid_.accepted.begin() + w * perWindow,
                                                          grid_.accepted.begin() + (w + 1) * perWindow, true));
}

SequenceBlocks::Block PatchSequences::block(int j0, int cols, cv::Mat& buffer) const {
    const Block b = layoutIn(j0, cols, buffer);
    cutInto(j0, cols, const_cast<double*>(b.data), b.stride);
    return b;
}

void PatchSequences::cutInto(int j0, int cols, double* data, size_t stride) const {
    CV_Assert(j0 >= 0 && cols > 0 && j0 + cols <= count() && stride >= static_cast<size_t>(cols));
    if (vid_.depth() == CV_8U)
        cut<uchar>(j0, cols, data, stride);
    else
        cut<double>(j0, cols, data, stride);
}

template <typename T>
struct PatchSequences::Corners {
    std::vector<const T*> first;
    std::vector<int> runs;  // the first patch of each run, then cols
    // Whose patches they are: the frames of one block ask for the same corners again.
    uint64_t reader = 0;
    int j0 = 0, cols = 0;
};

template <typename T>
const PatchSequences::Corners<T>& PatchSequences::cornersOf(int j0, int cols) const {
    thread_local Corners<T> c;
    if (c.reader == id_ && c.j0 == j0 && c.cols == cols) return c;
    c.reader = id_;
    c.j0 = j0;
    c.cols = cols;
    const size_t frameStep = vid_.step[0] / sizeof(T), rowStep = vid_.step[1] / sizeof(T);
    c.first.resize(cols);
    for (int j = 0; j < cols; ++j) {
        const cv::Point3i p = grid_.corner(gridIndex(j0 + j));
        c.first[j] = vid_.ptr<T>() + p.z * frameStep + p.y * rowStep + p.x;
    }
    // Runs of patches four pixels apart along a grid row (8-bit videos at the usual step): a
    // pixel of each is the low byte of consecutive 32-bit words, read as whole vectors.
    c.runs.clear();
    // (The low byte is the first one on a little-endian machine.)
    constexpr bool littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (littleEndian && std::is_same<T, uchar>::value && grid_.step.x == 4)
        for (int j = 0; j < cols; ++j)
            if (j == 0 || c.first[j] != c.first[j - 1] + 4) c.runs.push_back(j);
    c.runs.push_back(cols);
    return c;
}

template <typename T>
void PatchSequences::readPixel(const Corners<T>& c, size_t off, int cols, double* d) {
    int j = 0;
    for (size_t r = 0; r + 1 < c.runs.size(); ++r) {
        // The last patch of a run is read alone: its word could reach past the video.
        const int end = c.runs[r + 1] - 1;
        const uchar* s = reinterpret_cast<const uchar*>(c.first[c.runs[r]] + off);
        for (int k = 0; j < end; ++j, ++k) {
            uint32_t word;
            std::memcpy(&word, s + 4 * static_cast<size_t>(k), sizeof(word));
            d[j] = static_cast<double>(word & 0xFFu);
        }
        d[j] = static_cast<double>(c.first[j][off]);
        ++j;
    }
    for (; j < cols; ++j) d[j] = static_cast<double>(c.first[j][off]);
}

// Patch j's element (t, p = x H + y) goes to b.data[(t m + p) stride + j]. The zero-mean value
// is the pixel minus its temporal mean over the window and unit variance the scaling of the
// whole patch, both as PatchNormalisation makes them. Rows of the block are written whole, one pixel
// of every patch at a time, so that the stores run contiguously and the arithmetic vectorises.
template <typename T>
void PatchSequences::cut(int j0, int cols, double* out, size_t stride) const {
    const int tau = grid_.win.z, H = grid_.win.y, W = grid_.win.x, m = H * W;
    const size_t frameStep = vid_.step[0] / sizeof(T), rowStep = vid_.step[1] / sizeof(T);
    const bool zeroMean = opt_.normopt != PatchOptions::NORM_NONE;
    const bool unitVar = opt_.normopt == PatchOptions::NORM_ZMUV;
    if (zeroMean && opt_.normopt != PatchOptions::NORM_ZM && !unitVar) DT_RAISE("bad option");
    const auto row = [&](int t, int p) { return out + (static_cast<size_t>(t) * m + p) * stride; };

    // The temporal means of the block's patches; the calling thread's.
    thread_local std::vector<double> means;
    const Corners<T>& corners = cornersOf<T>(j0, cols);
    for (int t = 0; t < tau; ++t)
        for (int x = 0; x < W; ++x)
            for (int y = 0; y < H; ++y) readPixel(corners, t * frameStep + y * rowStep + x, cols, row(t, x * H + y));
    if (!zeroMean) return;

    means.resize(static_cast<size_t>(m) * cols);
    for (int p = 0; p < m; ++p) {
        double* mp = &means[static_cast<size_t>(p) * cols];
        video_detail::startTemporalMean(mp, cols);
        for (int t = 0; t < tau; ++t) video_detail::addToTemporalMean(mp, row(t, p), cols);
        video_detail::finishTemporalMean(mp, cols, tau);
    }
    for (int t = 0; t < tau; ++t)
        for (int p = 0; p < m; ++p) video_detail::removeTemporalMean(row(t, p), &means[static_cast<size_t>(p) * cols], row(t, p), cols);
    if (!unitVar) return;

    cv::Mat patch = MatVid::create(tau, H, W, CV_64F);
    for (int j = 0; j < cols; ++j) {
        for (int t = 0; t < tau; ++t)
            for (int x = 0; x < W; ++x)
                for (int y = 0; y < H; ++y) patch.ptr<double>(t, y)[x] = row(t, x * H + y)[j];
        video_detail::scaleToUnitVariance(patch);
        for (int t = 0; t < tau; ++t)
            for (int x = 0; x < W; ++x)
                for (int y = 0; y < H; ++y) row(t, x * H + y)[j] = patch.ptr<double>(t, y)[x];
    }
}

// The temporal means of the raw patches, m rows of cols, read from the video frame by frame.
template <typename T>
void PatchSequences::temporalMeans(int j0, int cols, double* means) const {
    const int tau = grid_.win.z, H = grid_.win.y, W = grid_.win.x, m = H * W;
    const size_t frameStep = vid_.step[0] / sizeof(T), rowStep = vid_.step[1] / sizeof(T);
    thread_local std::vector<double> pixel;
    pixel.resize(cols);
    const Corners<T>& corners = cornersOf<T>(j0, cols);
    const size_t n = static_cast<size_t>(m) * cols;
    video_detail::startTemporalMean(means, n);
    for (int t = 0; t < tau; ++t)
        for (int x = 0; x < W; ++x)
            for (int y = 0; y < H; ++y) {
                readPixel(corners, t * frameStep + y * rowStep + x, cols, pixel.data());
                video_detail::addToTemporalMean(means + static_cast<size_t>(x * H + y) * cols, pixel.data(), cols);
            }
    video_detail::finishTemporalMean(means, n, tau);
}

// Frame t of the block as cut makes it: the raw pixels, minus the means when given.
template <typename T>
void PatchSequences::cutOneFrame(int j0, int cols, int t, const double* means, double* out, size_t stride) const {
    const int H = grid_.win.y, W = grid_.win.x;
    const size_t frameStep = vid_.step[0] / sizeof(T), rowStep = vid_.step[1] / sizeof(T);
    const Corners<T>& corners = cornersOf<T>(j0, cols);
    for (int x = 0; x < W; ++x)
        for (int y = 0; y < H; ++y) {
            const int p = x * H + y;
            double* d = out + static_cast<size_t>(p) * stride;
            readPixel(corners, t * frameStep + y * rowStep + x, cols, d);
            if (means != nullptr) video_detail::removeTemporalMean(d, means + static_cast<size_t>(p) * cols, d, cols);
        }
}

bool PatchSequences::cutsFrames() const {
    return opt_.normopt == PatchOptions::NORM_NONE || opt_.normopt == PatchOptions::NORM_ZM;
}

void PatchSequences::prepareFrames(int j0, int cols, cv::Mat& state) const {
    CV_Assert(cutsFrames() && j0 >= 0 && cols > 0 && j0 + cols <= count());
    if (opt_.normopt != PatchOptions::NORM_ZM) return;
    const size_t needed = static_cast<size_t>(pixels()) * cols;
    if (needed > static_cast<size_t>(std::numeric_limits<int>::max())) DT_RAISE("a block of sequences is too large");
    if (state.type() != CV_64F || !state.isContinuous() || state.total() < needed)
        state.create(1, static_cast<int>(needed), CV_64F);
    if (vid_.depth() == CV_8U)
        temporalMeans<uchar>(j0, cols, state.ptr<double>());
    else
        temporalMeans<double>(j0, cols, state.ptr<double>());
}

void PatchSequences::cutFrame(int j0, int cols, int t, const cv::Mat& state, double* out, size_t stride) const {
    CV_Assert(cutsFrames() && j0 >= 0 && cols > 0 && j0 + cols <= count() && t >= 0 && t < tau() &&
              stride >= static_cast<size_t>(cols));
    const bool zeroMean = opt_.normopt == PatchOptions::NORM_ZM;
    CV_Assert(!zeroMean || state.total() >= static_cast<size_t>(pixels()) * cols);
    const double* means = zeroMean ? state.ptr<double>() : nullptr;
    if (vid_.depth() == CV_8U)
        cutOneFrame<uchar>(j0, cols, t, means, out, stride);
    else
        cutOneFrame<double>(j0, cols, t, means, out, stride);
}
