#include "video/PatchBatchExtractor.h"

#include <cstring>

#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/PatchExtractor.h"
#include "video/patchMatlab.h"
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

}  // namespace

PatchBatchExtractor::PatchBatchExtractor(const cv::Mat& vid, const PatchOptions& patopt,
                                         const cv::Range& box_z, const cv::Range& box_y,
                                         const cv::Range& box_x)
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
    const int frames = work.size[0];

    PatchExtractor pe(patopt, work.size[1], work.size[2]);
    coff = pe.coff;
    allx = pe.allx;
    ally = pe.ally;
    for (int z = 0; z <= frames - win.z; z += step.z) allz.push_back(z);
    for (int& x : allx) x += offx;
    for (int& y : ally) y += offy;
    for (int& z : allz) z += offz;
    const size_t total = allz.size() * allx.size() * ally.size();
    loc.reserve(total);
    patches.reserve(total);
    patchesall.reserve(total);
    locall.reserve(total);
    locall_mask.reserve(total);

    // First chunk: one whole window; then step.z frames per chunk, each completing a window.
    for (int start = 0, end = win.z; end <= frames; start = end, end += step.z) {
        const cv::Mat chunk =
            MatVid::subvid(work, cv::Range(start, end), cv::Range::all(), cv::Range::all());
        if (!pe.addFrames(chunk)) CV_Error(cv::Error::StsBackTrace, "something wrong!");
        const std::vector<cv::Mat>& windowPatches = pe.getPatches();
        for (size_t k = 0; k < pe.locyx.size(); ++k) {
            const cv::Point3i p(pe.locyx[k].x + offx, pe.locyx[k].y + offy, pe.locz + offz);
            patchesall.push_back(copyVolume(windowPatches[k]));
            if (pe.locyx_mask[k]) {
                patches.push_back(patchesall.back().clone());
                loc.push_back(p);
            }
            locall.push_back(p);
            locall_mask.push_back(pe.locyx_mask[k]);
        }
    }
}

PatchBatchExtractor::~PatchBatchExtractor() {}

cv::Mat PatchBatchExtractor::segm_mask(std::vector<int> oldclasses) {
    return segmMaskFill(locall, locall_mask, oldclasses, coff, allx, ally, allz, vidsize,
                        patopt.win.x, patopt.step.z);
}

void PatchBatchExtractor::dump(std::ostream& output) const {
    output << "PatchBatchExtractor (" << patopt << "; "
           << "numpatches=" << patches.size() << "; "
           << "boxz=" << box_z << "; "
           << "boxy=" << box_y << "; "
           << "boxx=" << box_x << "; "
           << "vsize=" << "[" << vidsize.x << ", " << vidsize.y << ", " << vidsize.z << "]"
           << "; " << ")";
}

void PatchBatchExtractor::dump_matlab(std::ostream& output) const {
    writeMatlabGrid(output, "patb", patopt, coff, allx, ally);
    writeMatlabRange(output, "patb", "zrange", allz);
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
    for (size_t i = 0; i < patches.size(); ++i) writeMatlabPatch(output, "patb", patches[i], loc[i]);
}

std::ostream& operator<<(std::ostream& output, const PatchBatchExtractor& pbe) {
    pbe.dump(output);
    return output;
}
