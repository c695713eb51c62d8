#pragma once
// The accepted patches of a video as training sequences, cut from the video a block at a time
// rather than held in a patch cube: learning then holds the video (8 bits per pixel for a
// recording) and one block per thread. The grid, the background test and the normalisation
// are those of PatchExtractor's extraction (PatchGrid, PatchWindowWalk, PatchNormalisation), so
// that each block equals the same slots of the patch cube PatchBatchExtractor makes, bit for bit.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "video/SequenceBlocks.h"
#include "video/PatchGrid.h"
#include "video/PatchOptions.h"

class PatchSequences : public SequenceBlocks {
public:
    // vid: frames x rows x cols, single channel, kept (not copied) while the reader lives;
    // other element types than 8-bit and double are converted to double once. The grid and
    // the background test's flags are those of PatchBatchExtractor over the whole volume.
    PatchSequences(const cv::Mat& vid, const PatchOptions& opt);

    // The grid of the video with the accept flags of every patch.
    const PatchGrid& grid() const { return grid_; }

    Block block(int j0, int cols, cv::Mat& buffer) const override;
    // Cuts accepted patches j0 .. j0 + cols - 1 into data laid out as a block (element (t, p, j)
    // at data[(t m + p) stride + j]); with stride = cols, a tau x m x cols patch cube.
    void cutInto(int j0, int cols, double* data, size_t stride) const;
    // Frame by frame for the raw and the zero-mean patches (the unit-variance scaling needs
    // every frame of a patch at once); the state holds the zero-mean patches' temporal means.
    bool cutsFrames() const override;
    void prepareFrames(int j0, int cols, cv::Mat& state) const override;
    void cutFrame(int j0, int cols, int t, const cv::Mat& state, double* out, size_t stride) const override;
    // The index of the first accepted patch of temporal window w (0 <= w <= windows).
    int firstOfWindow(int w) const { return windowFirst_[w]; }

private:
    // Grid index of accepted patch j (extraction order).
    size_t gridIndex(int j) const { return allKept_ ? static_cast<size_t>(j) : kept_[j]; }
    // The first pixel of each of patches j0 .. j0 + cols - 1 in the video, and the runs of
    // them that lie a 32-bit word apart; the calling thread's.
    template <typename T>
    struct Corners;
    template <typename T>
    const Corners<T>& cornersOf(int j0, int cols) const;
    // Pixel `off` (from each patch's first) of every patch of the corners, as doubles, into d.
    template <typename T>
    static void readPixel(const Corners<T>& c, size_t off, int cols, double* d);
    template <typename T>
    void cut(int j0, int cols, double* data, size_t stride) const;
    template <typename T>
    void temporalMeans(int j0, int cols, double* means) const;
    template <typename T>
    void cutOneFrame(int j0, int cols, int t, const double* means, double* out, size_t stride) const;

    cv::Mat vid_;
    PatchOptions opt_;
    uint64_t id_;  // this reader's number, unique in the process
    PatchGrid grid_;
    bool allKept_ = true;       // every patch accepted
    std::vector<size_t> kept_;  // grid indices of the accepted patches, unless all are
    std::vector<int> windowFirst_;  // first accepted patch of each window, and the count
};
