#include "video/PatchBatchExtractor.h"

#include <algorithm>
#include <cstring>

#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/PatchWindowWalk.h"
#include "video/detail/patchMatlab.h"
#include "video/segmMask.h"

namespace {

// Offset and extent of one direction of the working volume: a box [s, e) starts at s
// rounded up to a multiple of the step and ends at min(size, e + win).
cv::Range boxExtent(const cv::Range& box, int size, int step, int win, int& offset) {
    if (box == cv::Range::all()) {
        offset = 0;
        return cv::Range(0, size);
    }
    offset = box.start % step == 0 ? box.start : step * (box.start / step + 1);
    return cv::Range(offset, std::min(size, box.end + win));
}

// Deep, continuous copy of a three-dimensional view, row by row (cv::Mat::clone walks
// such views through a generic iterator, which dominates extraction time).
cv::Mat copyVolume(const cv::Mat& view) {
    cv::Mat out = MatVid::create(view.size[0], view.size[1], view.size[2], view.type());
    const size_t rowBytes = view.size[2] * view.elemSize();
    uchar* dst = out.data;
    for (int f = 0; f < view.size[0]; ++f)
        for (int y = 0; y < view.size[1]; ++y, dst += rowBytes)
            std::memcpy(dst, view.data + f * view.step[0] + y * view.step[1], rowBytes);
    return out;
}

// The cube rows (t, p) of `storage` were written `capacity` slots apart, window w's accepted
// patches in the first slots from w * perWindow on; moves them together so that the first
// `kept` slots of each row hold every accepted patch in extraction order, forming a
// tau x m x kept patch cube in place. Every slot moves to the same or an earlier place, and
// no later source is overwritten before it is read.
cv::Mat squeezeSlots(cv::Mat& storage, int tau, int m, int capacity, int perWindow, const std::vector<int>& accepted) {
    const int windows = static_cast<int>(accepted.size());
    std::vector<int> offset(windows + 1, 0);
    for (int w = 0; w < windows; ++w) offset[w + 1] = offset[w] + accepted[w];
    const int kept = offset[windows];
    double* base = storage.ptr<double>();
    if (kept < capacity)
        for (size_t r = 0; r < static_cast<size_t>(tau) * m; ++r)
            for (int w = 0; w < windows; ++w)
                std::memmove(base + r * kept + offset[w], base + r * capacity + static_cast<size_t>(w) * perWindow,
                             accepted[w] * sizeof(double));
    const int sizes[3] = {tau, m, kept};
    return storage.rowRange(0, kept).reshape(1, 3, sizes);
}

}  // namespace

PatchBatchExtractor::PatchBatchExtractor(const cv::Mat& vid, const PatchOptions& patopt,
                                         const cv::Range& box_z, const cv::Range& box_y,
                                         const cv::Range& box_x, patch_lists lists)
    : patopt(patopt), box_x(box_x), box_y(box_y), box_z(box_z) {
    CV_Assert(vid.dims == 3);
    vidsize = cv::Point3i(vid.size[2], vid.size[1], vid.size[0]);
    const cv::Point3i& win = patopt.win;
    const cv::Point3i& step = patopt.step;

    int offx = 0, offy = 0, offz = 0;
    cv::Mat work = vid;
    if (box_z != cv::Range::all() || box_y != cv::Range::all() || box_x != cv::Range::all()) {
        const cv::Range fz = boxExtent(box_z, vid.size[0], step.z, win.z, offz);
        const cv::Range fy = boxExtent(box_y, vid.size[1], step.y, win.y, offy);
        const cv::Range fx = boxExtent(box_x, vid.size[2], step.x, win.x, offx);
        work = MatVid::subvid(vid, fz, fy, fx);
    }

    // The grid of the whole working volume; frames smaller than the window are refused, as
    // the extractor refuses them.
    const int vrows = work.size[1], vcols = work.size[2];
    CV_Assert((vrows>=patopt.win.y) && (vcols>=patopt.win.x));
    const cv::Point3i origin(offx, offy, offz);
    PatchGrid grid;
    grid.lay(patopt, cv::Point3i(work.size[2], work.size[1], work.size[0]), origin);
    coff = grid.coff;
    allx = grid.allx;
    ally = grid.ally;
    allz = grid.allz;
    const int windows = static_cast<int>(allz.size());
    const size_t perWindow = grid.locations();
    const size_t total = windows * perWindow;
    const bool withLists = lists == WITH_PATCH_LISTS;

    // Windows in parallel blocks (forEachWindow). Window w writes its accepted patches into the
    // cube slots from w * perWindow on; the slots of rejected patches are squeezed out at the
    // end. The cube is written only there, never cleared first.
    const int tau = win.z, m = win.y * win.x, capacity = static_cast<int>(total);
    cv::Mat storage, cube;
    if (capacity > 0) cube = patchCubeIn(storage, tau, m, capacity);
    std::vector<int> accepted(windows, 0);
    std::vector<char> flags(total);
    std::vector<std::vector<cv::Mat>> copies(withLists ? windows : 0);
    forEachWindow(work, patopt, origin, [&](int w, PatchWindowWalk& walk) {
        const PatchExtractor& pe = walk.extractor();
        walk.writeAccepted(cube, static_cast<int>(w * perWindow));
        accepted[w] = walk.accepted();
        std::copy(pe.locyx_mask.begin(), pe.locyx_mask.end(), flags.begin() + w * perWindow);
        if (withLists)
            for (const cv::Mat& p : pe.patches) copies[w].push_back(copyVolume(p));
    });

    loc.reserve(total);
    locall.reserve(total);
    locall_mask.reserve(total);
    if (withLists) {
        patches.reserve(total);
        patchesall.reserve(total);
    }
    for (size_t i = 0; i < total; ++i) {
        const cv::Point3i p = grid.corner(i);
        const bool kept = flags[i] != 0;
        if (withLists) {
            patchesall.push_back(copies[i / perWindow][i % perWindow]);
            if (kept) patches.push_back(patchesall.back().clone());
        }
        if (kept) loc.push_back(p);
        locall.push_back(p);
        locall_mask.push_back(kept);
    }
    if (!loc.empty()) Ycube = squeezeSlots(storage, tau, m, capacity, static_cast<int>(perWindow), accepted);
}

PatchBatchExtractor::~PatchBatchExtractor() {}

cv::Mat PatchBatchExtractor::segm_mask(std::vector<int> oldclasses) {
    CV_Assert(locall_mask.size() == locall.size());
    const PatchGrid grid{patopt.win, patopt.step, coff, vidsize, allx, ally, allz, locall_mask};
    cv::Mat mask = segmMaskFill(grid, oldclasses);
    if (allz.size() == 1) vidsize.z = 1;
    return mask;
}

cv::Mat PatchBatchExtractor::patch(int i) const {
    CV_Assert(i >= 0 && static_cast<size_t>(i) < loc.size());
    const cv::Point3i& win = patopt.win;
    cv::Mat out = MatVid::create(win.z, win.y, win.x, CV_64F);
    for (int t = 0; t < win.z; ++t)
        for (int y = 0; y < win.y; ++y)
            for (int x = 0; x < win.x; ++x)
                out.at<double>(t, y, x) = Ycube.at<double>(t, x * win.y + y, i);
    return out;
}

void PatchBatchExtractor::dump(std::ostream& output) const {
    output << "PatchBatchExtractor (" << patopt << "; "
           << "numpatches=" << loc.size() << "; "
           << "boxz=" << box_z << "; "
           << "boxy=" << box_y << "; "
           << "boxx=" << box_x << "; "
           << "vsize=" << "[" << vidsize.x << ", " << vidsize.y << ", " << vidsize.z << "]"
           << "; " << ")";
}

void PatchBatchExtractor::dump_matlab(std::ostream& output) const {
    video_detail::writeMatlabGrid(output, "patb", patopt, coff, allx, ally);
    video_detail::writeMatlabRange(output, "patb", "zrange", allz);
    if (box_z != cv::Range::all() || box_y != cv::Range::all() || box_x != cv::Range::all()) {
        // 1-based inclusive bounds; a whole-range box spans the volume.
        const cv::Range boxes[3] = {box_z, box_y, box_x};
        const int sizes[3] = {vidsize.z, vidsize.y, vidsize.x};
        for (int i = 0; i < 3; ++i) {
            const bool whole = boxes[i] == cv::Range::all();
            output << "patb.bbox{" << i + 1 << "} = [" << (whole ? 1 : boxes[i].start + 1) << ","
                   << (whole ? sizes[i] : boxes[i].end) << "];\n";
        }
    }
    output << "patb.ipatch = {};\n";
    output << "patb.loc = [];\n";
    for (size_t i = 0; i < loc.size(); ++i)
        video_detail::writeMatlabPatch(output, "patb", patch(static_cast<int>(i)), loc[i]);
}

std::ostream& operator<<(std::ostream& output, const PatchBatchExtractor& pbe) {
    pbe.dump(output);
    return output;
}
