#pragma once
// How spatio-temporal patches are cut from a video: window, step, normalisation and the
// variance test that rejects background patches.
#include <opencv2/core.hpp>

#include <ostream>

class PatchOptions {
public:
    enum norm_type : int {
        NORM_NONE = 0,  // patches as they are
        NORM_ZM = 1,    // each pixel's temporal mean removed
        NORM_ZMUV = 2   // zero mean, then the whole patch scaled to unit variance
    };

    // Square window winxy x winxy x winz and step stepxy x stepxy x stepz.
    PatchOptions(int winxy, int winz, int stepxy, int stepz, norm_type normopt, double minvar,
                 int minvarf);
    PatchOptions(cv::Point3i win, cv::Point3i step, norm_type normopt, double minvar,
                 int minvarf);
    // Placeholder to be assigned later.
    PatchOptions() : normopt(NORM_NONE), minvar(0.0), minvarf(0) {}
    ~PatchOptions() {}

    static const char* norm_type_to_string(norm_type normopt);
    // "PatchOptions (win.yxz=...; step.yxz=...; normopt=...)", no line break.
    void dump(std::ostream& output) const;
    // MATLAB script building the structure patopt.
    void dump_matlab(std::ostream& output) const;

    cv::Point3i win;   // x columns, y rows, z frames
    cv::Point3i step;  // distance between window starts
    norm_type normopt;
    // Variance test: 0 off; > 0 mean of the per-pixel temporal variances must exceed it;
    // < 0 their minimum must exceed -minvar.
    double minvar;
    // Frames left out at each end of the window for the variance test.
    int minvarf;

private:
    void checkValues();
};

std::ostream& operator<<(std::ostream& output, const PatchOptions& opt);
