// The checks of the components of the HEM statistics.
#include "dytex/hem/ComponentChecks.h"

#include <cmath>

#include "dytex/detail/ComponentMean.h"
#include "dytex/hem/ReducedCaches.h"
#include "dytex/hem/ReducedConstants.h"
#include "utils/raise.h"

namespace dytex_detail {

double checkComponent(const Dytex& dt, const char* role, int index, int n, const char* func) {
    if (dt.dtopt.Sopt != CovMatrix::COV_DIAG) DT_RAISE_FOR(func, "Cov type Not supported");
    if (n == 0) DT_RAISE_FOR(func, "n=0 case not supported");
    return iidNoise(dt, role, index, func);
}

void checkBaseComponent(const ReducedCaches& es, int i, const ReducedConstants& rc, const char* func) {
    const Dytex& dt1 = es.dti[i];
    // A variance of zero only puts the frames in C1's column space.
    const double r1 = checkComponent(dt1, "base", i, rc.n, func);
    if (!(r1 >= 0.0 && std::isfinite(r1)))
        DT_RAISE_FOR(func, cv::format("base component %d: the observation noise variance must "
                                      "be non-negative and finite, got %g",
                                      i + 1, r1));
    checkShapes(dt1, rc.n, rc.m);
    const bool S1zero = isAllZero(dt1.S0.mtx);
    for (int j : rc.active)
        if (S1zero != (es.dtjsa_Szero.at<double>(0, j) != 0.0))
            DT_RAISE_FOR(func, "both must have S=0");
    // A base component with all-zero S0 agrees only with reduced components whose S0 is all
    // zero too; that case is not handled by the recursions.
    if (S1zero && rc.Ka > 0) DT_RAISE_FOR(func, "not supported yet");
    if (es.useYmean) componentMean(dt1, rc.m, true);  // refuses a Ymean of another size
}

double iidNoise(const Dytex& dt, const char* role, int index, const char* func) {
    if (dt.R.covopt != CovMatrix::COV_IID || dt.R.mtx.total() != 1)
        DT_RAISE_FOR(func, cv::format("%s component %d: observation noise R must be of kind COV_IID "
                                      "(a single variance), got kind %d",
                                      role, index + 1, static_cast<int>(dt.R.covopt)));
    return dt.R.mtx.at<double>(0, 0);
}

void checkShapes(const Dytex& dt, int n, int m) {
    CV_Assert(dt.A.type() == CV_64F && dt.A.rows == n && dt.A.cols == n);
    CV_Assert(dt.C.type() == CV_64F && dt.C.rows == m && dt.C.cols == n);
    CV_Assert(dt.Q.mtx.type() == CV_64F && dt.Q.mtx.rows == n && dt.Q.mtx.cols == n);
    CV_Assert(dt.S0.mtx.type() == CV_64F && dt.S0.mtx.total() == static_cast<size_t>(n));
    CV_Assert(dt.mu0.type() == CV_64F && dt.mu0.total() == static_cast<size_t>(n));
}

bool isAllZero(const cv::Mat& s) {
    for (int k = 0; k < s.rows; ++k)
        for (int l = 0; l < s.cols; ++l)
            if (!(s.at<double>(k, l) == 0.0)) return false;
    return true;
}

}  // namespace dytex_detail
