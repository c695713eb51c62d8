#include "video/PatchBatchExtractor.h"

#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/PatchExtractor.h"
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
            if (pe.locyx_mask[k]) {
                patches.push_back(windowPatches[k].clone());
                loc.push_back(p);
            }
            locall.push_back(p);
            locall_mask.push_back(pe.locyx_mask[k]);
            patchesall.push_back(windowPatches[k].clone());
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
    const cv::Point3i& win = patopt.win;
    const cv::Point3i& step = patopt.step;
    output << "clear patb;\n";
    output << "patb.winsize = [" << win.x << ", " << win.y << ", " << win.z << "];\n";
    output << "patb.step = [" << step.x << ", " << step.y << ", " << step.z << "];\n";
    output << "patb.coff = [" << coff.x << ", " << coff.y << ", " << coff.z << "];\n";
    output << "patb.xrange = " << cv::Mat(allx) << "'+1;\n";
    output << "patb.yrange = " << cv::Mat(ally) << "'+1;\n";
    output << "patb.zrange = " << cv::Mat(allz) << "'+1;\n";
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
    for (size_t i = 0; i < patches.size(); ++i) {
        output << "patb.ipatch{end+1} = ";
        MatVid::dump_matlab(patches[i], output);
        output << ";\n";
        output << "patb.loc(end+1,:) = [" << loc[i].y << "," << loc[i].x << "," << loc[i].z
               << "]+1;\n";
    }
}

std::ostream& operator<<(std::ostream& output, const PatchBatchExtractor& pbe) {
    pbe.dump(output);
    return output;
}
