// Segmentation of one video volume.
#include <algorithm>
#include <cstdint>
#include <iostream>

#include "dytex/VidSegm.h"
#include "dytex/detail/RowMajor.h"
#include "dytex/detail/SequenceBlock.h"
#include "utils/parallelUnits.h"
#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/PatchSequences.h"
#include "video/PatchWindowWalk.h"
#include "video/segmMask.h"
#include "video/vidutils.h"

namespace {

// Consecutive temporal windows labelled by one parallel unit. A fixed number, so that the
// units are the same for any thread count.
constexpr int kWindowsPerUnit = 2;

// Patches of one window scored together: whole blocks of the scorer, so that every block of
// sequences is the block it is when the window is scored at once, with the same bits. A
// window's last chunk takes a remainder shorter than a block along. A few blocks: each
// thread's cube (1 MB for 5 x 5 x 5 patches) is fresh memory, first touched by the thread.
constexpr int kScoreChunk = 8 * dytex_detail::kSequenceBlock;

// The patch cube storage of the calling thread's units, kept for the next unit.
cv::Mat& cubeStorageOfThread() {
    thread_local cv::Mat storage;
    return storage;
}

// Temporal windows, rows or columns of patch windows `win` long at `step` along `size`.
std::int64_t windowStarts(std::int64_t size, int win, int step) { return size < win ? 0 : (size - win) / step + 1; }

}  // namespace

SequenceMemory VidSegm::sequenceMemory(std::int64_t frames, int rows, int cols, int elemBytes, int stepxy, int stepz,
                                       int filtxy, int filtz) const {
    const double voxels = double(frames) * rows * cols;
    const double positions = double(windowStarts(frames, popt.win.z, stepz)) *
                             double(windowStarts(rows, popt.win.y, stepxy)) *
                             double(windowStarts(cols, popt.win.x, stepxy));
    const int tau = popt.win.z, m = popt.win.y * popt.win.x;
    SequenceMemory memory;
    // A video being segmented: its volume with context, its 8-bit labels, and per patch
    // position its label twice (the units' and allclasses), its corner (locall) and its
    // accept flag.
    memory.perVideo = voxels * (elemBytes + 1) + positions * (2 * sizeof(int) + sizeof(cv::Point3i) + 0.125);
    // Once for the run: the next video, read ahead to lend its first frames, with the memory
    // for its labels that it keeps from an earlier video, and a video as loaded before its
    // frames are copied beside its context; the filters of every component (gains, inverse
    // covariances and determinants of every step). Each thread keeps its patch cube, the
    // patches' temporal means and corners (a pointer and a run start per patch, counted as two
    // more doubles), what it votes with, and, while it encodes a label image, the encoder's
    // state: zlib's deflate state at its default window and memory level (2^17 + 2^17 bytes
    // and its 8 kB buffer) and libpng's rows.
    const double filters = double(K) * tau * (double(n) * m + double(m) * m + 1) * sizeof(double);
    const double encoder = (1 << 17) + (1 << 17) + 8192 + 4.0 * (cols + 1);
    const double perThread = double(kScoreChunk) * (double(tau) * m + m + 2) * sizeof(double) +
                             voteMemory(frames, rows, cols, filtxy, filtxy, filtz) + encoder;
    memory.shared = voxels * (2 * elemBytes + 1) + filters + double(std::max(1, cv::getNumThreads())) * perThread;
    return memory;
}

cv::Mat VidSegm::segmentVideo(cv::Mat vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask) {
    timerOn();
    dtm.setupKFB(popt.win.z);
    labelVolume(vid, stepxy, stepz, filtxy, filtz, dtm, osmask);
    cv::Mat overlay;
    colorMask(vid, osmask, overlay, 1);
    progress() << "segmentation time for cur video is: " << timerOff() << std::endl;
    return overlay;
}

void VidSegm::labelVideo(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask,
                         bool colourTables) {
    dtm.setupKFB(popt.win.z);
    labelWith(vid, stepxy, stepz, filtxy, filtz, dtm, osmask, colourTables);
}

void VidSegm::labelWith(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, DytexMix& scorer,
                        cv::Mat& osmask, bool colourTables) {
    timerOn();
    labelVolume(vid, stepxy, stepz, filtxy, filtz, scorer, osmask);
    if (colourTables) fillColorTables();
    progress() << "segmentation time for cur video is: " << timerOff() << std::endl;
}

void VidSegm::takeWorkingMembers(VidSegm&& other) {
    popt = other.popt;
    coff = other.coff;
    allx = std::move(other.allx);
    ally = std::move(other.ally);
    allz = std::move(other.allz);
    vidsize = other.vidsize;
    locall = std::move(other.locall);
    locall_mask = std::move(other.locall_mask);
    allclasses = std::move(other.allclasses);
}

void VidSegm::labelVolume(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, DytexMix& scorer,
                          cv::Mat& osmask) {
    CV_Assert(vid.dims == 3);

    allclasses.clear();
    locall.clear();
    locall_mask.clear();
    vidsize = cv::Point3i(vid.size[2], vid.size[1], vid.size[0]);

    // The segmentation step replaces the learning step for good; rebuilding the options
    // runs their value checks on it (a step of 0 would never advance).
    popt = PatchOptions(popt.win.x, popt.win.z, stepxy, stepz, popt.normopt, popt.minvar, popt.minvarf);
    const int tau = popt.win.z, m = popt.win.y * popt.win.x;

    // The grid of the whole volume and the patches the background test keeps, cut from the
    // video as they are scored: no frame buffers of the whole width and no cube of a whole
    // window are made.
    const PatchSequences patches(vid, popt);
    PatchGrid grid = patches.grid();
    coff = grid.coff;
    allx = grid.allx;
    ally = grid.ally;
    allz = grid.allz;
    const size_t locations = grid.locations();
    const int windows = static_cast<int>(allz.size());

    // The windows in parallel units of a few consecutive windows, each scored in chunks in
    // the unit's own cube. Labels are kept per unit and joined in window order. A unit before
    // them records the positions of all patches and makes room for the labels: the thread that
    // first touches those pages works beside the scoring instead of after it.
    const int units = (windows + kWindowsPerUnit - 1) / kWindowsPerUnit;
    std::vector<std::vector<int>> labels(units);
    runUnitsInOrder(units + 1, [&](int unit) {
        if (unit == 0) {
            allclasses.resize(patches.count());
            locall.reserve(grid.accepted.size());
            for (int w = 0; w < windows; w++)
                for (int y : ally)
                    for (int x : allx) locall.emplace_back(x, y, allz[w]);
            return;
        }
        const int u = unit - 1;
        const int w0 = u * kWindowsPerUnit, w1 = std::min(windows, w0 + kWindowsPerUnit);
        cv::Mat& storage = cubeStorageOfThread();
        for (int w = w0; w < w1; w++) {
            const int first = patches.firstOfWindow(w), kept = patches.firstOfWindow(w + 1) - first;
            progress() << "Found Patches " << kept << "/" << locations << std::endl;
            for (int j = 0; j < kept;) {
                int cols = std::min(kScoreChunk, kept - j);
                if (kept - j - cols < dytex_detail::kSequenceBlock) cols = kept - j;
                cv::Mat cube = patchCubeIn(storage, tau, m, cols);
                patches.cutInto(first + j, cols, cube.ptr<double>(), static_cast<size_t>(cols));
                scorer.getClasses(cube, labels[u]);
                j += cols;
            }
        }
    });

    forEachBlock(units, 1, [&](int u, int) {
        std::copy(labels[u].begin(), labels[u].end(),
                  allclasses.begin() + patches.firstOfWindow(u * kWindowsPerUnit));
    });
    locall_mask = std::move(grid.accepted);

    // The vote overwrites the raw labels: one label volume is held, not two, in the caller's
    // memory when it has the shape and is the caller's alone.
    if (osmask.u == nullptr || osmask.u->refcount != 1) osmask.release();
    fillMask(osmask);
    voteInPlace(osmask, filtxy, filtxy, filtz, K);
}

cv::Mat VidSegm::segm_mask() {
    cv::Mat mask;
    fillMask(mask);
    return mask;
}

void VidSegm::fillMask(cv::Mat& mask) {
    CV_Assert(locall_mask.size() == locall.size());
    const PatchGrid grid{popt.win, popt.step, coff, vidsize, allx, ally, allz, locall_mask};
    segmMaskFill(grid, allclasses, mask);
    if (allz.size() == 1)
        vidsize.z = 1;
}
