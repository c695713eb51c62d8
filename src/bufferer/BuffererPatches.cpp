// Records of the patch options and the streaming patch extractor.
#include "bufferer/Bufferer.h"

#include <climits>
#include <cstdint>

#include "utils/raise.h"
#include "video/MatVid.h"
#include "video/PatchExtractor.h"
#include "video/PatchOptions.h"

void Bufferer::write(const PatchOptions& opt) {
    const long pos = writeHeader("PatchOptions");
    write(opt.win);
    write(opt.step);
    write("normopt", static_cast<unsigned char>(opt.normopt));
    write("minvar", opt.minvar);
    writeSize(pos);
}

void Bufferer::read(PatchOptions& opt) {
    readHeader("PatchOptions", true);
    read(opt.win);
    read(opt.step);
    unsigned char normopt = 0;
    read("normopt", normopt);
    // Only the three normalisations exist; another value cannot be held by the enumeration.
    if (normopt > PatchOptions::NORM_ZMUV) DT_RAISE(withPath("bad option"));
    opt.normopt = static_cast<PatchOptions::norm_type>(normopt);
    read("minvar", opt.minvar);
    readEnd();
}

void Bufferer::write(const PatchExtractor& pe) {
    const long pos = writeHeader("PatchExtractor");
    write(pe.patopt);
    write("vrows", pe.vrows);
    write("vcols", pe.vcols);
    write("locyx", pe.locyx);
    write("locyx_mask", pe.locyx_mask);
    write("locz", pe.locz);
    write("curz", pe.curz);
    write("nextz", pe.nextz);
    write(pe.coff);
    write("allx", pe.allx);
    write("ally", pe.ally);
    write("vbuf", pe.vbuf);
    write("vbuf_zm", pe.vbuf_zm);
    write("patches", pe.patches);
    write("flag_zm", pe.flag_zm);
    write("frame_center", pe.frame_center);
    write("frame_patches", pe.frame_patches);
    writeSize(pos);
}

namespace {

// [start, start + length) with the stored values, refused when the end overflows an int.
cv::Range windowRange(int start, int length) {
    const std::int64_t end = static_cast<std::int64_t>(start) + length;
    if (end < INT_MIN || end > INT_MAX) DT_RAISE(cv::format("Window %d + %d out of range", start, length));
    return cv::Range(start, static_cast<int>(end));
}

// The view of buffer `vid` over the patch window at location (x, y).
cv::Mat patchView(const cv::Mat& vid, const cv::Point& loc, const cv::Point3i& win) {
    // Views are defined over three-dimensional buffers only; a buffer of a one-frame window
    // comes back two-dimensional.
    CV_Assert(vid.dims == 3);
    return MatVid::subvid(vid, windowRange(0, win.z), windowRange(loc.y, win.y),
                          windowRange(loc.x, win.x));
}

// Rebuilds the views the extractor keeps into its own buffers, as its processing does.
void rebuildViews(PatchExtractor& pe) {
    pe.patches.resize(pe.locyx.size());
    const cv::Point3i win = pe.patopt.win;
    switch (pe.patopt.normopt) {
        case PatchOptions::NORM_NONE:
            for (size_t i = 0; i < pe.locyx.size(); ++i) pe.patches[i] = patchView(pe.vbuf, pe.locyx[i], win);
            break;
        case PatchOptions::NORM_ZM:
            for (size_t i = 0; i < pe.locyx.size(); ++i)
                pe.patches[i] = patchView(pe.vbuf_zm, pe.locyx[i], win);
            break;
        case PatchOptions::NORM_ZMUV:
            break;  // separate normalised matrices, kept as read
        default: DT_RAISE("bad option");
    }
    pe.frame_center = MatVid::frame(pe.vbuf, pe.coff.z);
    // The step.z frames around the centre frame, starting at coff.z - floor(step.z / 2).
    const int s = pe.patopt.step.z;
    const int first = windowRange(pe.coff.z, -(s / 2)).end;
    pe.frame_patches = MatVid::subvid(pe.vbuf, windowRange(first, s), cv::Range::all(), cv::Range::all());
}

}  // namespace

void Bufferer::read(PatchExtractor& pe) {
    readHeader("PatchExtractor", true);
    read(pe.patopt);
    read("vrows", pe.vrows);
    read("vcols", pe.vcols);
    read("locyx", pe.locyx);
    read("locyx_mask", pe.locyx_mask);
    read("locz", pe.locz);
    read("curz", pe.curz);
    read("nextz", pe.nextz);
    read(pe.coff);
    read("allx", pe.allx);
    read("ally", pe.ally);
    read("vbuf", pe.vbuf);
    read("vbuf_zm", pe.vbuf_zm);
    pe.patches.clear();
    read("patches", pe.patches);
    read("flag_zm", pe.flag_zm);
    read("frame_center", pe.frame_center);
    read("frame_patches", pe.frame_patches);
    readEnd();

    // Stored positions that do not fit the stored buffers fail in the view operations;
    // their errors get the file's name like every other error of the container.
    try {
        rebuildViews(pe);
    } catch (const cv::Exception& e) {
        raiseAgain(e, withPath(e.err));
    }
}
