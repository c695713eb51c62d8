/*
 * Builds and checks patch options and prints them as text or as a MATLAB script. Both constructors
 * store the values, then run checkValues, which asserts that each window size and step is
 * positive. dump and operator<< share the one-line text form.
 */
#include "video/PatchOptions.h"

#include "utils/raise.h"

PatchOptions::PatchOptions(int winxy, int winz, int stepxy, int stepz, norm_type normopt,
                           double minvar, int minvarf)
    : win(winxy, winxy, winz),
      step(stepxy, stepxy, stepz),
      normopt(normopt),
      minvar(minvar),
      minvarf(minvarf) {
    checkValues();
}

PatchOptions::PatchOptions(cv::Point3i win, cv::Point3i step, norm_type normopt, double minvar,
                           int minvarf)
    : win(win), step(step), normopt(normopt), minvar(minvar), minvarf(minvarf) {
    checkValues();
}

void PatchOptions::checkValues() {
    CV_Assert(win.x>0);
    CV_Assert(win.y>0);
    CV_Assert(win.z>0);
    CV_Assert(step.x>0);
    CV_Assert(step.y>0);
    CV_Assert(step.z>0);
}

const char* PatchOptions::norm_type_to_string(norm_type normopt) {
    switch (normopt) {
        case NORM_NONE: return "none";
        case NORM_ZM: return "zero-mean";
        case NORM_ZMUV: return "zero-mean,unit-var";
    }
    // Reached only when normopt is none of the three enumerators, such as an int cast to
    // norm_type; raising here also keeps control from running off the end of the function.
    DT_RAISE("bad normopt");
}

void PatchOptions::dump(std::ostream& output) const {
    // Sizes print rows first: a window of 7 columns, 5 rows and 3 frames reads win.yxz=5,7,3.
    output << "PatchOptions (win.yxz=" << win.y << "," << win.x << "," << win.z << "; "
           << "step.yxz=" << step.y << "," << step.x << "," << step.z << "; "
           << "normopt=" << norm_type_to_string(normopt) << ")";
}

void PatchOptions::dump_matlab(std::ostream& output) const {
    output << "clear patopt;\n";
    output << "patopt.winsize = [" << win.y << "," << win.x << "," << win.z << "];\n";
    output << "patopt.step = [" << step.y << "," << step.x << "," << step.z << "];\n";
    output << "patopt.norm = ";
    // The value is written as its enum number (0, 1 or 2), not as its name.
    if (normopt == NORM_NONE || normopt == NORM_ZM || normopt == NORM_ZMUV)
        output << static_cast<int>(normopt) << ";\n";
}

std::ostream& operator<<(std::ostream& output, const PatchOptions& opt) {
    opt.dump(output);
    return output;
}
