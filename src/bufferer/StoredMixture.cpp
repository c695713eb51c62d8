#include "bufferer/StoredMixture.h"

#include <cmath>

#include "bufferer/Bufferer.h"
#include "utils/raise.h"

namespace {

// The file cannot be reused; the run that finds it gone makes it anew.
const char kRemoveAdvice[] = "remove it so that the next run makes it anew";

const char* meanModeName(DytexOptions::Ymean_type Yopt) {
    return Yopt == DytexOptions::NONZERO_YMEAN ? "NONZERO_YMEAN" : "ZERO_YMEAN";
}

// How the options `got` of `whose` ("its", "component 3's") differ from `want`; "" when they
// agree in the observation size, the state size and the mean mode.
std::string optionsMisfit(const std::string& whose, const DytexOptions& got, const DytexOptions& want) {
    if (got.m != want.m)
        return cv::format("%s observation size m is %d, expected %d", whose.c_str(), got.m, want.m);
    if (got.n != want.n) return cv::format("%s state size n is %d, expected %d", whose.c_str(), got.n, want.n);
    if (got.Yopt != want.Yopt)
        return whose + " mean mode is " + meanModeName(got.Yopt) + ", expected " + meanModeName(want.Yopt);
    return "";
}

bool isMatrix(const cv::Mat& a, int rows, int cols) {
    return a.type() == CV_64F && a.dims == 2 && a.rows == rows && a.cols == cols;
}

// A covariance of dimension `dim` of kind `kind`, stored as that kind is: a variance, a
// diagonal column or a full matrix.
bool isCovariance(const CovMatrix& c, int dim, CovMatrix::cov_type kind) {
    const int rows = kind == CovMatrix::COV_IID ? 1 : dim;
    const int cols = kind == CovMatrix::COV_FULL ? dim : 1;
    return c.n == dim && c.covopt == kind && isMatrix(c.mtx, rows, cols);
}

// The first matrix of `d`, other than C, that does not have the form its options give; ""
// when all do. The filters and the reduction index them by the state and observation sizes.
std::string misfitMatrix(const Dytex& d) {
    const DytexOptions& o = d.dtopt;
    if (!isMatrix(d.A, o.n, o.n)) return "transition matrix A";
    if (!isMatrix(d.mu0, o.n, 1)) return "initial state mean mu0";
    if (!isCovariance(d.Q, o.n, CovMatrix::COV_FULL)) return "state noise covariance Q";
    if (!isCovariance(d.S0, o.n, o.Sopt)) return "initial state covariance S0";
    if (!isCovariance(d.R, o.m, o.Ropt)) return "observation noise covariance R";
    if (o.Yopt == DytexOptions::NONZERO_YMEAN && !isMatrix(d.Ymean, o.m, 1)) return "mean frame Ymean";
    return "";
}

// "component <k>'s" with k from 1.
std::string whoseComponent(size_t k) { return "component " + std::to_string(k + 1) + "'s"; }

// How C of component `whose` differs from the want.m x want.n it must be; "" when it does not.
// The filters and the reduction take the sizes from C, not from the options.
std::string observationMatrixMisfit(const std::string& whose, const Dytex& d, const DytexOptions& want) {
    if (d.C.rows == want.m && d.C.cols == want.n) return "";
    return cv::format("%s observation matrix C is %d x %d, expected %d x %d", whose.c_str(), d.C.rows, d.C.cols,
                      want.m, want.n);
}

std::string mixtureMisfit(const DytexMix& dtm, const DytexOptions& want, int K) {
    if (static_cast<int>(dtm.dt.size()) != K)
        return cv::format("it has %d components, expected %d", static_cast<int>(dtm.dt.size()), K);
    std::string why = optionsMisfit("its", dtm.opt, want);
    for (size_t k = 0; k < dtm.dt.size() && why.empty(); ++k) {
        const std::string whose = whoseComponent(k);
        const Dytex& d = dtm.dt[k];
        why = optionsMisfit(whose, d.dtopt, want);
        if (why.empty()) why = observationMatrixMisfit(whose, d, want);
        if (why.empty()) {
            const std::string matrix = misfitMatrix(d);
            if (!matrix.empty()) why = whose + " " + matrix + " does not have the form its options give";
        }
    }
    return why;
}

}  // namespace

void checkStoredMixture(const DytexMix& dtm, const std::string& path, const DytexOptions& expected, int K) {
    const std::string why = mixtureMisfit(dtm, expected, K);
    if (!why.empty())
        DT_RAISE("stored mixture " + path + " was made with other settings: " + why + "; " + kRemoveAdvice);
}

DytexMix readStoredMixture(const std::string& path, const DytexOptions& expected, int K) {
    // Opened outside the guard: a missing file is not one to remove.
    Bufferer in(path, std::ios::in | std::ios::binary);
    return readStoredMixture(in, path, expected, K);
}

DytexMix readStoredMixture(Bufferer& in, const std::string& path, const DytexOptions& expected, int K) {
    DytexMix dtm;
    try {
        in.read(dtm);
        in.close();
    } catch (const cv::Exception& e) {
        // The container's message already names the file.
        raiseAgain(e, e.err + ": not a readable stored mixture; " + kRemoveAdvice);
    }
    checkStoredMixture(dtm, path, expected, K);
    dtm.source = path;
    return dtm;
}

void setupStoredFilters(DytexMix& dtm, const std::string& path, int tau) {
    try {
        dtm.setupKFB(tau);
    } catch (const cv::Exception& e) {
        raiseAgain(e, "stored mixture " + path + " cannot score sequences: " + e.err + "; " + kRemoveAdvice);
    }
}

std::string mixtureFormFault(const DytexMix& dtm) {
    for (size_t k = 0; k < dtm.dt.size(); ++k) {
        const std::string whose = whoseComponent(k);
        const Dytex& d = dtm.dt[k];
        std::string why = observationMatrixMisfit(whose, d, d.dtopt);
        if (why.empty()) {
            const std::string matrix = misfitMatrix(d);
            if (!matrix.empty()) why = whose + " " + matrix + " does not have the form its options give";
        }
        if (!why.empty()) return why;
        // A zero variance is a model of its own (noiseless pixels); a positive one so small
        // that its reciprocal overflows cannot be whitened by.
        const cv::Mat& r = d.R.mtx;
        for (int i = 0; i < r.rows; ++i)
            for (int j = 0; j < r.cols; ++j) {
                const bool variance = d.R.covopt != CovMatrix::COV_FULL || i == j;
                const double v = r.at<double>(i, j);
                if (variance && v > 0.0 && !std::isfinite(1.0 / v))
                    return cv::format("%s observation noise variance %g is too small: its reciprocal overflows",
                                      whose.c_str(), v);
            }
    }
    return "";
}
