/*
 * Keeps a buffer of the last win.z frames of a video fed in by addFrames, and each time a temporal
 * window completes, first after win.z frames and then every step.z frames, updates the grid
 * patches. A variance test sets locyx_mask, and with normalisation on, a zero-mean copy of the
 * buffer is made in vbuf_zm. The patch grid is fixed at construction. patches holds views into
 * vbuf or vbuf_zm, which follow every new window, or owned blocks refilled per window for
 * NORM_ZMUV. patchLabelsToImage maps one label per grid patch back onto a rows x cols image.
 */
#include "video/PatchExtractor.h"

#include <cstring>
#include <iostream>

#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/detail/LabelMargins.h"
#include "video/MatVid.h"
#include "video/PatchGrid.h"
#include "video/detail/PatchNormalisation.h"
#include "video/detail/TemporalMean.h"
#include "video/detail/patchMatlab.h"

namespace {

// Sample variance (divisor n - 1) of every pixel over the frames of `frames`, a continuous
// block of single-channel doubles. Per pixel the arithmetic is that of a two-pass variance
// over the frames in order (sum, mean = sum / n, sum of squared deviations, / (n - 1));
// looping frames outermost only keeps the reads contiguous.
void pixelVariances(const cv::Mat& frames, std::vector<double>& mean, std::vector<double>& var) {
    // Needs at least two frames: with one frame the divide by n - 1 = 0 turns every variance into
    // NaN, which the caller's test accepts.
    const int n = frames.size[0];
    const size_t npix = static_cast<size_t>(frames.size[1]) * frames.size[2];
    mean.assign(npix, 0.0);
    var.assign(npix, 0.0);
    for (int f = 0; f < n; ++f) {
        const double* p = frames.ptr<double>(f);
        for (size_t i = 0; i < npix; ++i) mean[i] += p[i];
    }
    for (size_t i = 0; i < npix; ++i) mean[i] /= n;
    for (int f = 0; f < n; ++f) {
        const double* p = frames.ptr<double>(f);
        for (size_t i = 0; i < npix; ++i) {
            const double d = p[i] - mean[i];
            var[i] += d * d;
        }
    }
    for (size_t i = 0; i < npix; ++i) var[i] /= (n - 1);
}

// Sets every element of the rectangle [x0, x1) x [y0, y1) of img to the value of `label`,
// a 1 x 1 matrix of img's type.
void fillBlock(cv::Mat& img, int x0, int x1, int y0, int y1, const uchar* label) {
    // label is copied byte for byte, elemSize bytes per pixel, so any element type works; an empty
    // range writes nothing.
    const size_t es = img.elemSize();
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) std::memcpy(img.ptr(y) + x * es, label, es);
}

}  // namespace

PatchExtractor::PatchExtractor(const PatchOptions& patopt, int vrows, int vcols)
    : patopt(patopt), vrows(vrows), vcols(vcols), locz(0), curz(0), nextz(0), flag_zm(false) {
    // Frames smaller than the window would leave the grid with no patch position.
    CV_Assert((vrows>=patopt.win.y) && (vcols>=patopt.win.x));
    getLoc();
    const cv::Point3i& win = patopt.win;
    // vbuf is allocated before the patch views below are cut from it, and vbuf_zm exists only when
    // a normalisation is chosen.
    vbuf = MatVid::create(win.z, vrows, vcols, OPT_MAT_TYPE);
    flag_zm = patopt.normopt != PatchOptions::NORM_NONE;
    if (flag_zm) vbuf_zm = MatVid::create(win.z, vrows, vcols, OPT_MAT_TYPE);

    // locyx must be filled by getLoc first, since its size fixes the number of patches.
    patches.resize(locyx.size());
    for (size_t k = 0; k < locyx.size(); ++k) {
        const cv::Range frames(0, win.z), rows(locyx[k].y, locyx[k].y + win.y),
            cols(locyx[k].x, locyx[k].x + win.x);
        switch (patopt.normopt) {
            case PatchOptions::NORM_NONE:
                patches[k] = MatVid::subvid(vbuf, frames, rows, cols);
                break;
            case PatchOptions::NORM_ZM:
                patches[k] = MatVid::subvid(vbuf_zm, frames, rows, cols);
                break;
            // Zero-mean unit-variance patches cannot be views of the buffers, because each is
            // rescaled on its own in processNextPatch.
            case PatchOptions::NORM_ZMUV:
                patches[k] = MatVid::create(win.z, win.y, win.x, OPT_MAT_TYPE);
                break;
            default: DT_RAISE("bad option");
        }
    }
    reset();
    frame_center = MatVid::frame(vbuf, coff.z);
    // frame_patches covers the step.z frames around the centre frame, e.g. coff.z 2 and step.z 3
    // give frames 1 to 3.
    const int first = coff.z - patopt.step.z / 2;
    frame_patches = MatVid::subvid(vbuf, cv::Range(first, first + patopt.step.z),
                                   cv::Range::all(), cv::Range::all());
}

// Builds an extractor with no grid and no buffers.
PatchExtractor::PatchExtractor()
    : vrows(0), vcols(0), locz(0), curz(0), nextz(0), flag_zm(false) {}

PatchExtractor::~PatchExtractor() {}

void PatchExtractor::getLoc() {
    // The grid of one window's frames: its columns and rows are those of every window.
    PatchGrid grid;
    grid.lay(patopt, cv::Point3i(vcols, vrows, patopt.win.z));
    coff = grid.coff;
    allx = grid.allx;
    ally = grid.ally;
    locyx.reserve(grid.locations());
    locyx_mask.reserve(grid.locations());
    // Rows are outer and columns inner, so patch k is at iy * allx.size() + ix, the order labels
    // must follow in patchLabelsToImage. Every patch starts as accepted.
    for (int y : ally)
        for (int x : allx) {
            locyx.emplace_back(x, y);
            locyx_mask.push_back(true);
        }
}

// Zeroing means buffer frames not yet filled read as 0.
void PatchExtractor::reset() {
    restart();
    vbuf.setTo(0.0);
    if (flag_zm) vbuf_zm.setTo(0.0);
}

void PatchExtractor::restart() {
    // locz starts one step back so the first processNextPatch brings it to 0. For example, with
    // win.z 5 and step.z 2, windows complete at curz 5, 7 and 9 with locz 0, 2 and 4.
    curz = 0;
    locz = -patopt.step.z;
    nextz = patopt.win.z;
}

int PatchExtractor::framesToNextPatch() const { return nextz - curz; }

// Accepts one 2-D frame or a frames x rows x cols block. Larger frames are cropped to the top-left
// and smaller ones raise. It returns true when the frames just added completed a window.
bool PatchExtractor::addFrames(const cv::Mat& invid) {
    const bool single = invid.dims == 2;
    const int frames = single ? 1 : invid.size[0];
    const int rows = single ? invid.rows : invid.size[1];
    const int cols = single ? invid.cols : invid.size[2];
    CV_Assert(invid.channels() == 1);

    cv::Mat in = invid;
    if (cols < vcols || rows < vrows) DT_RAISE("video not large enough!");
    if (cols != vcols || rows != vrows) {
        progress() << "WARNING: addFrames: video is too large!  cropping.\n";
        in = single ? invid(cv::Rect(0, 0, vcols, vrows))
                    : MatVid::subvid(invid, cv::Range::all(), cv::Range(0, vrows),
                                     cv::Range(0, vcols));
    }
    // Up to step.z frames beyond the completion of the next window are taken; callers that
    // read the patches add exactly what the next window needs (framesToNextPatch).
    if (curz + frames > nextz + patopt.step.z) DT_RAISE("adding too many frames!");

    const int winz = patopt.win.z;
    if (frames < winz) {
        // Older frames move towards index 0; the buffer is continuous.
        const size_t frameBytes = vbuf.step[0];
        // For example, with winz 5 and 2 new frames, buffer frames 2 to 4 move to 0 to 2, and the
        // new frames are written to 3 and 4.
        std::memmove(vbuf.data, vbuf.data + frames * frameBytes, (winz - frames) * frameBytes);
    }
    for (int i = 0; i < frames; ++i) {
        cv::Mat dst = MatVid::frame(vbuf, winz - frames + i);
        const cv::Mat src = single ? in : MatVid::frame(in, i);
        // The conversion has no scaling, so 8-bit input becomes doubles holding 0..255.
        if (src.type() == OPT_MAT_TYPE)
            src.copyTo(dst);
        else
            src.convertTo(dst, OPT_MAT_TYPE, 1.0, 0.0);
    }

    curz += frames;
    // At most one window is processed per call.
    if (curz < nextz) return false;
    processNextPatch();
    return true;
}

void PatchExtractor::processNextPatch() {
    const cv::Point3i& win = patopt.win;
    locz += patopt.step.z;
    nextz += patopt.step.z;

    // A minvar of 0 skips the test, leaving the mask as it was. A positive minvar tests the mean
    // of the per-pixel variances over the patch, and a negative one tests their minimum against
    // -minvar. In either case a statistic at or below the threshold rejects the patch.
    if (patopt.minvar != 0) {
        // Background test on the raw buffer, frames minvarf .. win.z - minvarf - 1.
        const cv::Mat tested = MatVid::subvid(
            vbuf, cv::Range(patopt.minvarf, win.z - patopt.minvarf), cv::Range::all(),
            cv::Range::all());
        std::vector<double> mean, var;
        pixelVariances(tested, mean, var);
        const bool useMean = patopt.minvar > 0;
        const double threshold = useMean ? patopt.minvar : -patopt.minvar;
        for (size_t k = 0; k < locyx.size(); ++k) {
            double s = 0.0;
            bool first = true;
            for (int r = locyx[k].y; r < locyx[k].y + win.y; ++r) {
                // var holds one frame's pixels row after row, vcols apart, as pixelVariances reads
                // the continuous buffer.
                const double* v = &var[static_cast<size_t>(r) * vcols];
                for (int c = locyx[k].x; c < locyx[k].x + win.x; ++c) {
                    if (useMean)
                        s += v[c];
                    else if (first || v[c] < s)
                        s = v[c];
                    first = false;
                }
            }
            if (useMean) s /= (win.x * win.y);
            locyx_mask[k] = !(s <= threshold);  // a NaN statistic accepts
        }
    }

    // NORM_NONE patches are already views of vbuf and need no work.
    if (patopt.normopt == PatchOptions::NORM_NONE) return;
    if (patopt.normopt != PatchOptions::NORM_ZM && patopt.normopt != PatchOptions::NORM_ZMUV) DT_RAISE("bad option");

    // Remove each pixel's temporal mean over the whole window.
    CV_Assert(vbuf.isContinuous() && vbuf_zm.isContinuous());
    const size_t npix = static_cast<size_t>(vrows) * vcols;
    frame_mean.resize(npix);
    video_detail::startTemporalMean(frame_mean.data(), npix);
    // The mean spans all win.z frames, not just the tested ones. Because NORM_ZM patches are views
    // of vbuf_zm, writing it updates them.
    for (int f = 0; f < win.z; ++f) video_detail::addToTemporalMean(frame_mean.data(), vbuf.ptr<double>(f), npix);
    video_detail::finishTemporalMean(frame_mean.data(), npix, win.z);
    for (int f = 0; f < win.z; ++f)
        video_detail::removeTemporalMean(vbuf.ptr<double>(f), frame_mean.data(), vbuf_zm.ptr<double>(f), npix);
    if (patopt.normopt == PatchOptions::NORM_ZM) return;

    // Each patch gets its own copy of its block of vbuf_zm before being scaled, so overlapping
    // patches do not affect each other.
    for (size_t k = 0; k < locyx.size(); ++k) {
        cv::Mat& p = patches[k];
        MatVid::subvid(vbuf_zm, cv::Range(0, win.z), cv::Range(locyx[k].y, locyx[k].y + win.y),
                       cv::Range(locyx[k].x, locyx[k].x + win.x))
            .copyTo(p);
        video_detail::scaleToUnitVariance(p);
    }
}

const std::vector<cv::Mat>& PatchExtractor::getPatches() const {
    // Patches are only consistent right after a window completes, at curz = win.z + j * step.z.
    // For example, with win.z 5 and step.z 2, curz 7 passes and curz 6 raises.
    if (curz < patopt.win.z) DT_RAISE("not enough frames added yet!");
    if ((curz - patopt.win.z) % patopt.step.z != 0) DT_RAISE("getPatch at wrong time!");
    return patches;
}

void PatchExtractor::patchLabelsToImage(const cv::Mat& patLabels, cv::Mat& imgLabels,
                                        fill_type fillMode) {
    CV_Assert(patLabels.total() == locyx.size());
    CV_Assert(patLabels.channels() == 1);
    // create keeps the existing buffer when size and type already match, so any earlier contents
    // are overwritten block by block.
    imgLabels.create(vrows, vcols, patLabels.type());  // kept when it already is one
    if (fillMode != FILL_NN) DT_RAISE("other fills not implemented");

    // A continuous block is needed so that label k sits at data + k * elemSize.
    const cv::Mat labels = patLabels.isContinuous() ? patLabels : patLabels.clone();
    const cv::Point3i& step = patopt.step;
    // For example, step.x 4 gives hx 2, so a centre at x 10 fills columns 8 to 11.
    const int hx = step.x / 2, hy = step.y / 2;
    const int rows = imgLabels.rows, cols = imgLabels.cols;
    const size_t es = imgLabels.elemSize();
    // Each label over the step-sized block around its centre, clipped to the image.
    for (size_t k = 0; k < locyx.size(); ++k) {
        const int cx = locyx[k].x + coff.x, cy = locyx[k].y + coff.y;
        fillBlock(imgLabels, std::max(cx - hx, 0), std::min(cx + step.x - hx, cols),
                  std::max(cy - hy, 0), std::min(cy + step.y - hy, rows),
                  labels.data + k * es);
    }
    // Replicate the border of the covered rectangle into the margins.
    if (!allx.empty() && !ally.empty()) {
        video_detail::Reach x, y;
        // The reach spans from the first centre's block to the last one's, clipped to the image;
        // last is inclusive.
        x.first = std::max(coff.x + allx.front() - hx, 0);
        x.last = std::min(coff.x + allx.back() + step.x - hx, cols) - 1;
        y.first = std::max(coff.y + ally.front() - hy, 0);
        y.last = std::min(coff.y + ally.back() + step.y - hy, rows) - 1;
        // When clipping leaves no covered rectangle, nothing is replicated.
        if (x.first <= x.last && y.first <= y.last) video_detail::replicateMargins(imgLabels.data, imgLabels.step[0], rows, cols, es, x, y);
    }
    CV_Assert(vrows == imgLabels.rows);
    CV_Assert(vcols == imgLabels.cols);
}

void PatchExtractor::dump(std::ostream& output) const {
    // coff is printed in y, x, z order, unlike the x, y, z of cv::Point3i.
    output << "PatchExtractor (" << patopt << "; "
           << "vidsize=[" << vrows << "x" << vcols << "]; "
           << "locz=" << locz << "; "
           << "curz=" << curz << "; "
           << "nextz=" << nextz << "; "
           << "size(loc)=" << locyx.size() << "; "
           << "coff=[" << coff.y << "," << coff.x << "," << coff.z << "]"
           << ")";
}

void PatchExtractor::dump_matlab_init(std::ostream& output) const {
    video_detail::writeMatlabGrid(output, "pat", patopt, coff, allx, ally);
    // These start empty so that each dump_matlab_patches call can append to them.
    output << "pat.zrange = [];\n";
    output << "pat.ipatch = {};\n";
    output << "pat.loc = [];\n";
}

void PatchExtractor::dump_matlab_patches(std::ostream& output) const {
    for (size_t k = 0; k < locyx.size(); ++k)
        video_detail::writeMatlabPatch(output, "pat", patches[k], cv::Point3i(locyx[k].x, locyx[k].y, locz));
    // zrange records the window's first frame 1-based, so locz 0 is written as 0+1.
    output << "pat.zrange(end+1) = " << locz << "+1;\n";
}

std::ostream& operator<<(std::ostream& output, const PatchExtractor& pe) {
    pe.dump(output);
    return output;
}
