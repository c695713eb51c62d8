/*
 * Lays out and reads blocks of training sequences. layout places a made block in a reused buffer
 * so that each row sits at the same offset modulo 64 bytes as in a full N-column cube, and
 * meanFrames builds each sequence's temporal mean through the shared start, add and finish steps.
 * CubeSequences hands out blocks as views straight into the caller's cube. The frame-at-a-time
 * hooks raise, since these readers only give whole blocks.
 */
#include "video/SequenceBlocks.h"

#include <algorithm>
#include <limits>
#include <string>

#include "utils/raise.h"
#include "video/detail/TemporalMean.h"

namespace {

// Doubles in 64 bytes, the widest vector and the alignment of a matrix's storage.
constexpr size_t kAlignDoubles = 64 / sizeof(double);

}  // namespace

SequenceBlocks::Block SequenceBlocks::layout(int j0, int cols, int N, size_t rows, cv::Mat& buffer) {
    CV_Assert(j0 >= 0 && cols > 0 && j0 + cols <= N);
    // A stride congruent to N and a first element congruent to j0, both modulo the alignment.
    size_t stride = static_cast<size_t>(cols);
    // Adding kAlignDoubles before subtracting keeps the unsigned sum from wrapping. With N = 20,
    // cols = 5 and j0 = 3: (4 + 8 - 5) % 8 = 7, so stride = 12 and first = 3. Row r then starts at
    // 3 + 12r, which equals 3 + 20r modulo 8, as in the full cube.
    stride += (static_cast<size_t>(N) % kAlignDoubles + kAlignDoubles - stride % kAlignDoubles) % kAlignDoubles;
    const size_t first = static_cast<size_t>(j0) % kAlignDoubles;
    const size_t needed = first + rows * stride;
    // cv::Mat::create takes an int count, so a larger block cannot be allocated in one row.
    if (needed > static_cast<size_t>(std::numeric_limits<int>::max())) DT_RAISE("a block of sequences is too large");
    // A buffer that is already continuous, of doubles and long enough is reused as it is. Offsets
    // only match the cube's when its storage starts 64-byte aligned.
    if (buffer.type() != CV_64F || !buffer.isContinuous() || buffer.total() < needed)
        buffer.create(1, static_cast<int>(needed), CV_64F);
    return Block{buffer.ptr<double>() + first, stride};
}

SequenceBlocks::Block SequenceBlocks::layoutIn(int j0, int cols, cv::Mat& buffer) const {
    return layout(j0, cols, N_, static_cast<size_t>(tau_) * m_, buffer);
}

void SequenceBlocks::meanFrames(const Block& Y, int cols, const Block& out) const {
    // Frame t of Y begins t * m rows down, because element (t, p, j) lies at (t m + p) stride + j.
    meanFrames([&](int t) { return Block{Y.data + static_cast<size_t>(t) * m_ * Y.stride, Y.stride}; }, cols, out);
}

void SequenceBlocks::meanFrames(const FrameSource& frame, int cols, const Block& out) const {
    // Block holds const data, so out must point at writable storage that the caller owns.
    double* o = const_cast<double*>(out.data);
    const size_t n = static_cast<size_t>(cols);
    for (int p = 0; p < m_; p++) video_detail::startTemporalMean(o + p * out.stride, n);
    // Frames are added strictly in order 0 .. tau - 1; another order could change the last bits of
    // the means.
    for (int t = 0; t < tau_; t++) {
        const Block f = frame(t);
        for (int p = 0; p < m_; p++)
            video_detail::addToTemporalMean(o + p * out.stride, f.data + static_cast<size_t>(p) * f.stride, n);
    }
    for (int p = 0; p < m_; p++) video_detail::finishTemporalMean(o + p * out.stride, n, tau_);
}

void SequenceBlocks::prepareFrames(int, int, cv::Mat&) const {
    DT_RAISE("these training sequences are read a block at a time, not a frame at a time");
}

void SequenceBlocks::cutFrame(int, int, int, const cv::Mat&, double*, size_t) const {
    DT_RAISE("these training sequences are read a block at a time, not a frame at a time");
}

const cv::Mat& checkSequenceCube(const cv::Mat& Ycube, const char* func) {
    if (Ycube.dims != 3 || Ycube.type() != CV_64F || !Ycube.isContinuous() || Ycube.size[2] < 1)
        DT_RAISE_FOR(func, std::string(func) + ": the sequences are not a continuous tau x m x N CV_64F cube");
    return Ycube;
}

CubeSequences::CubeSequences(const cv::Mat& Ycube)
    : SequenceBlocks(checkSequenceCube(Ycube, "CubeSequences").size[0], Ycube.size[1], Ycube.size[2]),
      Ycube_(Ycube) {}

SequenceBlocks::Block CubeSequences::block(int j0, int cols, cv::Mat&) const {
    CV_Assert(j0 >= 0 && cols > 0 && j0 + cols <= count());
    // A view into the cube: row (t, p) holds all N sequences contiguously, so the stride is N and
    // buffer is unused.
    return Block{Ycube_.ptr<double>() + j0, static_cast<size_t>(count())};
}
