// Records of the patch options and the streaming patch extractor.
#include "bufferer/Bufferer.h"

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
    if (normopt > PatchOptions::NORM_ZMUV) CV_Error(cv::Error::StsBackTrace, "bad option");
    opt.normopt = static_cast<PatchOptions::norm_type>(normopt);
    read("minvar", opt.minvar);
    readEnd();
}
