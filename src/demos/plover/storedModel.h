#pragma once
// plover's stored model, train.dtm: read back and checked against the parameters of the
// run. Its presence alone decides that nothing is learned, so a model that cannot be read
// or does not fit ends the run with the file named and the way past it.
#include <string>

#include <opencv2/core.hpp>

#include "bufferer/Bufferer.h"
#include "demos/plover/paramChecks.h"
#include "demos/plover/vidSeqSegmParams.h"
#include "dytex/DytexMix.h"

namespace plover {

// True when `c` is a covariance of dimension `dim` of kind `kind`, stored as that kind is.
inline bool isCovariance(const CovMatrix& c, int dim, CovMatrix::cov_type kind) {
    const int rows = kind == CovMatrix::COV_IID ? 1 : dim;
    const int cols = kind == CovMatrix::COV_FULL ? dim : 1;
    return c.n == dim && c.covopt == kind && c.mtx.type() == CV_64F && c.mtx.dims == 2 && c.mtx.rows == rows &&
           c.mtx.cols == cols;
}

inline bool isMatrix(const cv::Mat& a, int rows, int cols) {
    return a.type() == CV_64F && a.dims == 2 && a.rows == rows && a.cols == cols;
}

// How component `d` fails to be a model of state size n over m-pixel frames with mean mode
// `ymean`; empty when it fits. The matrix sizes come from the file, and the filters index
// them by n and m.
inline std::string componentMisfit(const Dytex& d, int n, int m, DytexOptions::Ymean_type ymean) {
    const DytexOptions& o = d.dtopt;
    if (o.m != m)
        return "its observation size is " + std::to_string(o.m) + ", winxy x winxy is " + std::to_string(m);
    if (o.n != n)
        return "its state size is " + std::to_string(o.n) + ", n is " + std::to_string(n);
    if (o.Yopt != ymean)
        return "its mean mode does not match ntype";
    const bool fits = isMatrix(d.A, n, n) && isMatrix(d.C, m, n) && isMatrix(d.mu0, n, 1) &&
                      isCovariance(d.Q, n, CovMatrix::COV_FULL) && isCovariance(d.S0, n, o.Sopt) &&
                      isCovariance(d.R, m, o.Ropt) && (o.Yopt == DytexOptions::ZERO_YMEAN || isMatrix(d.Ymean, m, 1));
    return fits ? std::string() : "its matrices do not have the sizes its options give";
}

inline DytexMix readStoredModel(const std::string& path, const VidSeqSegmParams& p) {
    const auto refuse = [&path](const std::string& why) {
        CV_Error(cv::Error::StsBackTrace, "stored model " + path + " " + why + "; remove it to learn anew");
    };
    DytexMix dtm;
    try {
        Bufferer buf(path, std::ios::in | std::ios::binary);
        buf.read(dtm);
        buf.close();
    } catch (const cv::Exception& e) {
        refuse("cannot be read (" + e.err + ")");
    }
    // Patches that are not made zero-mean are modelled with a mean.
    const DytexOptions::Ymean_type ymean =
        p.ntype == PatchOptions::NORM_NONE ? DytexOptions::NONZERO_YMEAN : DytexOptions::ZERO_YMEAN;
    const int m = static_cast<int>(patchPixels(p));
    std::string why;
    if (static_cast<int>(dtm.dt.size()) != p.K)
        why = "it has " + std::to_string(dtm.dt.size()) + " components, K is " + std::to_string(p.K);
    for (size_t j = 0; j < dtm.dt.size() && why.empty(); j++) {
        why = componentMisfit(dtm.dt[j], p.n, m, ymean);
        if (!why.empty())
            why = "component " + std::to_string(j + 1) + ": " + why;
    }
    if (!why.empty())
        refuse("does not fit the parameters: " + why);
    return dtm;
}

}  // namespace plover
