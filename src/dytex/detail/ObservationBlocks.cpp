#include "dytex/detail/ObservationBlocks.h"

#include <algorithm>
#include <utility>

#include "dytex/Dytex.h"
#include "dytex/detail/ComponentMean.h"
#include "utils/raise.h"

namespace dytex_detail {

Eigen::VectorXd removedMean(const Dytex& dt) {
    const int m = dt.C.rows;
    if (dt.dtopt.Yopt == DytexOptions::ZERO_YMEAN) return Eigen::VectorXd::Zero(m);
    if (dt.dtopt.Yopt != DytexOptions::NONZERO_YMEAN) DT_RAISE("bad Yopt");
    CV_Assert(dt.Ymean.rows == m && dt.Ymean.cols == 1 && dt.Ymean.type() == CV_64F);
    return componentMean(dt, m, true);
}

CubeObservations::CubeObservations(const cv::Mat& Ycube, const Eigen::VectorXd& mean)
    : data_(Ycube.ptr<double>()),
      tau_(Ycube.size[0]),
      m_(Ycube.size[1]),
      N_(Ycube.size[2]),
      mean_(mean) {
    CV_Assert(Ycube.dims == 3 && Ycube.type() == CV_64F && Ycube.isContinuous());
    CV_Assert(mean.size() == m_);
}

namespace {

// Asks the memory system for rows x cols doubles at first (row stride `stride` doubles)
// ahead of their use. Blocks of rows far apart (a frame of a tau x m x N cube read for a
// block of sequences) are too many short streams for the hardware prefetcher to follow.
void prefetchRows(const double* first, Eigen::Index rows, Eigen::Index cols, Eigen::Index stride) {
    constexpr Eigen::Index kLine = 64 / sizeof(double);
    for (Eigen::Index r = 0; r < rows; r++)
        for (Eigen::Index k = 0; k < cols; k += kLine) __builtin_prefetch(first + r * stride + k);
}

}  // namespace

void gatherFrame(const double* data, size_t stride, int tau, int t, const Eigen::VectorXd& mean, MatrixRef E,
                 bool fetchAhead) {
    const Eigen::Index m = mean.size();
    const ConstMatrixMap Yt(data + static_cast<size_t>(t) * m * stride, m, E.cols(),
                            Eigen::OuterStride<>(static_cast<Eigen::Index>(stride)));
    // Row by row, so that each pixel's mean is one broadcast against whole vectors.
    for (Eigen::Index p = 0; p < m; p++) E.row(p) = Yt.row(p).array() - mean(p);
    // The block's rows of the next frame lie one frame of all sequences apart.
    if (fetchAhead && t + 1 < tau)
        prefetchRows(Yt.data() + static_cast<size_t>(m) * stride, m, E.cols(), static_cast<Eigen::Index>(stride));
}

void CubeObservations::gather(int t, int j0, MatrixRef E, bool fetchAhead) const {
    gatherFrame(data_ + j0, static_cast<size_t>(N_), tau_, t, mean_, E, fetchAhead);
}

namespace {

// Whether the testing conversion would take the video of doubles as it is: a 2-D m x tau
// matrix, or a volume of the model's frame size (any, when the model has none) and m pixels.
bool readableInPlace(const Dytex& dt, const cv::Mat& v) {
    const int m = dt.C.rows;
    if (v.type() != CV_64F) return false;
    if (v.dims == 2) return v.rows == m;
    if (v.dims != 3) return false;
    const bool frameSize =
        (dt.vrows == 0 && dt.vcols == 0) || (dt.vrows == v.size[1] && dt.vcols == v.size[2]);
    return frameSize && v.size[1] * v.size[2] == m;
}

}  // namespace

VideoObservations::VideoObservations(const Dytex& dt, const std::vector<cv::Mat>& videos,
                                     const char* func) {
    if (videos.empty()) DT_RAISE_FOR(func, "no sequences to score");
    mean_ = removedMean(dt);
    zeros_ = Eigen::VectorXd::Zero(dt.C.rows);
    const int m = dt.C.rows;
    readers_.reserve(videos.size());
    for (size_t i = 0; i < videos.size(); i++) {
        const cv::Mat* v = &videos[i];
        const double* mean = mean_.data();
        if (!readableInPlace(dt, *v)) {
            // Other element types and shapes go through the testing conversion itself, which
            // also raises its errors; its result has the mean removed already. The readers
            // point into the converted data, which stays put while converted_ grows.
            converted_.emplace_back();
            dt.processVideoTesting(*v, converted_.back());
            v = &converted_.back();
            mean = zeros_.data();
        }
        const size_t* step = v->step.p;
        int frames, layout;
        size_t frameStep;
        if (v->dims == 2) {
            // Pixel p of frame t at (p, t): one column of m rows.
            frames = v->cols;
            frameStep = 1;
            layout = layoutIndex(m, step[0] / sizeof(double), 0, m);
        } else {
            // Pixels of a frame column by column: pixel p = x * rows + y at (t, y, x).
            frames = v->size[0];
            frameStep = step[0] / sizeof(double);
            layout = layoutIndex(v->size[1], step[1] / sizeof(double), step[2] / sizeof(double), m);
        }
        if (i == 0) tau_ = frames;
        if (frames != tau_) cv::error(cv::Error::StsAssert, "tau == Y[i].cols", func, __FILE__, __LINE__);
        readers_.push_back({v->ptr<double>(), frameStep, layout, mean});
    }
}

int VideoObservations::layoutIndex(int rows, size_t rowStep, size_t colStep, int m) {
    for (size_t k = 0; k < layouts_.size(); k++) {
        const FrameLayout& l = layouts_[k];
        if (l.rows == rows && l.rowStep == rowStep && l.colStep == colStep) return static_cast<int>(k);
    }
    FrameLayout l{rows, rowStep, colStep, std::vector<size_t>(m), 0};
    for (int p = 0; p < m; p++) l.offsets[p] = (p % rows) * rowStep + (p / rows) * colStep;
    // A frame that is one compact run of memory (a volume's frame) is fetched one step
    // ahead: the block visits each sequence only once per step, too rarely for the hardware
    // to see the stream. The frames of a matrix interleave, so there the next one is near.
    const size_t extent = *std::max_element(l.offsets.begin(), l.offsets.end()) + 1;
    l.prefetch = colStep != 0 && extent <= 2 * static_cast<size_t>(m) ? extent : 0;
    layouts_.push_back(std::move(l));
    return static_cast<int>(layouts_.size()) - 1;
}

void VideoObservations::gather(int t, int j0, MatrixRef E, bool fetchAhead) const {
    const Eigen::Index m = E.rows();
    for (Eigen::Index j = 0; j < E.cols(); j++) {
        const Reader& r = readers_[j0 + j];
        const FrameLayout& layout = layouts_[r.layout];
        const double* frame = r.data + t * r.frameStep;
        const size_t* offsets = layout.offsets.data();
        for (Eigen::Index p = 0; p < m; p++) E(p, j) = frame[offsets[p]] - r.mean[p];
        if (fetchAhead && t + 1 < tau_ && layout.prefetch > 0) prefetchRows(frame + r.frameStep, 1, layout.prefetch, 0);
    }
}

}  // namespace dytex_detail
