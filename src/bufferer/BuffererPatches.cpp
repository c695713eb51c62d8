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

namespace {

// The fields of a "PatchExtractor" record in their stored order, one list for the writer and
// the reader: field(member) for a nested record, field(name, member) for the others.
template <class Extractor, class Field>
void patchExtractorFields(Extractor& pe, Field&& field) {
    field(pe.patopt);
    field("vrows", pe.vrows);
    field("vcols", pe.vcols);
    field("locyx", pe.locyx);
    field("locyx_mask", pe.locyx_mask);
    field("locz", pe.locz);
    field("curz", pe.curz);
    field("nextz", pe.nextz);
    field(pe.coff);
    field("allx", pe.allx);
    field("ally", pe.ally);
    field("vbuf", pe.vbuf);
    field("vbuf_zm", pe.vbuf_zm);
    field("patches", pe.patches);
    field("flag_zm", pe.flag_zm);
    field("frame_center", pe.frame_center);
    field("frame_patches", pe.frame_patches);
}

}  // namespace

void Bufferer::write(const PatchExtractor& pe) {
    const long pos = writeHeader("PatchExtractor");
    patchExtractorFields(pe, [this](const auto&... f) { write(f...); });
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
    pe.patches.clear();  // the matrix-list reader appends
    patchExtractorFields(pe, [this](auto&... f) { read(f...); });
    readEnd();

    // Stored positions that do not fit the stored buffers fail in the view operations;
    // their errors get the file's name like every other error of the container.
    try {
        rebuildViews(pe);
    } catch (const cv::Exception& e) {
        raiseAgain(e, withPath(e.err));
    }
}
