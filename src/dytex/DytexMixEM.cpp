#include "dytex/DytexMix.h"

#include <string>

#include "dytex/fit/EMFitter.h"
#include "utils/raise.h"
#include "video/MatVid.h"

using dytex_detail::EMFitter;

namespace {

// Writes video i (frames x rows x columns, CV_64F) into slot i of the tau x m x N cube: element
// (t, p, i) is pixel p of frame t, pixels of a frame taken column by column. Consecutive
// videos fill neighbouring slots, so the few cache lines of each cube row being written stay
// in cache from one video to the next.
void putVideo(const cv::Mat& vid, int i, cv::Mat& cube) {
    const int tau = vid.size[0], H = vid.size[1], W = vid.size[2];
    for (int t = 0; t < tau; t++)
        for (int y = 0; y < H; y++) {
            const double* row = vid.ptr<double>(t, y);
            for (int x = 0; x < W; x++) cube.ptr<double>(t, x * H + y)[i] = row[x];
        }
}

}  // namespace

cv::Mat DytexMix::packVideos(const std::vector<cv::Mat>& Yin) {
    // The videos are checked as runEM converts them: the errors are runEM's.
    const auto fail = [](const std::string& message) { DT_RAISE_FOR("runEM", message); };
    if (Yin.empty()) fail("runEM: no videos");
    const int N = static_cast<int>(Yin.size());
    int tau = 0, m = 0;
    for (int i = 0; i < N; i++) {
        const cv::Mat& vid = Yin[i];
        if (vid.dims != 3 || vid.type() != CV_64F)
            fail("runEM: video " + std::to_string(i) + " is not a three-dimensional CV_64F volume");
        if (i == 0) {
            tau = vid.size[0];
            m = vid.size[1] * vid.size[2];
            // The transition update divides by tau - 1.
            if (tau < 2) fail("runEM: videos need at least 2 frames, got " + std::to_string(tau));
        } else if (vid.size[0] != tau) {
            fail("Y has videos with different lengths!");
        }
        if (vid.size[1] * vid.size[2] != m)
            fail("runEM: video " + std::to_string(i) + " has a different frame size than video 0");
    }
    cv::Mat Ycube = MatVid::create(tau, m, N, CV_64F);
    for (int i = 0; i < N; i++) putVideo(Yin[i], i, Ycube);
    return Ycube;
}

void DytexMix::runEM(const std::vector<cv::Mat>& Yin, const EMOptions& emopt, FitTrace* trace) {
    EMFitter::begin(*this, emopt);
    const cv::Mat Ycube = packVideos(Yin);
    EMFitter(*this).run(CubeSequences(Ycube), emopt, trace);
}

void DytexMix::runEM(const cv::Mat& Ycube, const EMOptions& emopt, FitTrace* trace) {
    EMFitter::begin(*this, emopt);
    EMFitter(*this).run(CubeSequences(checkSequenceCube(Ycube, "runEM")), emopt, trace);
}

void DytexMix::runEM(const SequenceBlocks& Y, const EMOptions& emopt, FitTrace* trace) {
    EMFitter::begin(*this, emopt);
    EMFitter(*this).run(Y, emopt, trace);
}
