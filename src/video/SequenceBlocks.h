#pragma once
// Training sequences as learning reads them: N sequences of tau frames of m pixels, visited a
// block of consecutive sequences at a time. A block is laid out as in a patch cube, element
// (t, p, j) of the block's sequence j at data[(t m + p) stride + j]; it is either a view of a
// cube that holds every sequence, or made on demand in the reading thread's buffer (patches
// cut from a video), so that the sequences are never held all at once.
#include <cstddef>
#include <functional>

#include <opencv2/core.hpp>

class SequenceBlocks {
public:
    // Where a block's elements are: see above.
    struct Block {
        const double* data;
        size_t stride;
    };

    SequenceBlocks(int tau, int m, int N) : tau_(tau), m_(m), N_(N) {}
    virtual ~SequenceBlocks() = default;
    SequenceBlocks(const SequenceBlocks&) = delete;
    SequenceBlocks& operator=(const SequenceBlocks&) = delete;

    int tau() const { return tau_; }
    int pixels() const { return m_; }
    int count() const { return N_; }

    // Sequences j0 .. j0 + cols - 1 (0 <= j0, j0 + cols <= N). A block that is made is made
    // in `buffer`, which grows when it is too small and is otherwise reused; the block stays
    // valid while buffer is neither changed nor passed again. Its rows start at the same
    // offsets modulo 64 bytes as the rows of a cube of all N sequences would (from an aligned
    // start), so that vectorised sums over them run in the same order and give the same bits.
    virtual Block block(int j0, int cols, cv::Mat& buffer) const = 0;

    // Storage in `buffer` for `rows` rows of cols sequences j0 .. j0 + cols - 1 out of N, each
    // row starting where the same row of an N-column matrix would, modulo 64 bytes.
    static Block layout(int j0, int cols, int N, size_t rows, cv::Mat& buffer);

    // A block a frame at a time, for passes over blocks too wide for the core's cache: when
    // cutsFrames(), prepareFrames works out what the frames of sequences j0 .. j0 + cols - 1
    // share (into `state`, reused like a block's buffer), and cutFrame then makes frame t of
    // them in out (m rows of cols values, `stride` apart): the values block() gives for it.
    virtual bool cutsFrames() const { return false; }
    virtual void prepareFrames(int j0, int cols, cv::Mat& state) const;
    virtual void cutFrame(int j0, int cols, int t, const cv::Mat& state, double* out, size_t stride) const;

    // The temporal mean frame of each of the block's cols sequences into out (m rows): the
    // frames added one by one to zeros, then scaled by 1 / tau, the operations of a mean over
    // a whole cube, so that each mean has the same bits.
    void meanFrames(const Block& Y, int cols, const Block& out) const;
    // The same from frames that come one at a time: frame(t) gives frame t of the cols
    // sequences (m rows, `stride` apart), used before frame t + 1 is asked for.
    using FrameSource = std::function<Block(int t)>;
    void meanFrames(const FrameSource& frame, int cols, const Block& out) const;

protected:
    // For a reader that knows its sequences only once it has looked at them.
    void setShape(int tau, int m, int N) {
        tau_ = tau;
        m_ = m;
        N_ = N;
    }
    // The storage of a made block in buffer: stride and first element as described above.
    Block layoutIn(int j0, int cols, cv::Mat& buffer) const;

private:
    int tau_, m_, N_;
};

// The one check of a cube of sequences handed in by a caller: three dimensions (tau x m x N,
// element (t, p, i)), CV_64F, continuous, at least one sequence. Raises code -1 for func,
// "<func>: the sequences are not a continuous tau x m x N CV_64F cube"; returns the cube.
const cv::Mat& checkSequenceCube(const cv::Mat& Ycube, const char* func);

// The sequences of a continuous tau x m x N CV_64F patch cube (element (t, p, i)), read in
// place; the cube must outlive the reader.
class CubeSequences : public SequenceBlocks {
public:
    explicit CubeSequences(const cv::Mat& Ycube);
    Block block(int j0, int cols, cv::Mat& buffer) const override;

private:
    cv::Mat Ycube_;
};
