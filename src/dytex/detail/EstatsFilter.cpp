// Filter pieces shared by the HEM statistics.
#include "dytex/detail/EstatsFilter.h"

#include <cstring>

#include "utils/raise.h"
#include "video/MatVid.h"

namespace dytex_detail {

// Throws through DT_RAISE_FOR under the caller's name `func` unless R is COV_IID and holds exactly
// one entry, so an IID kind stored with more entries is refused too; `role` and `index` only label
// the message.
double iidNoise(const Dytex& dt, const char* role, int index, const char* func) {
    if (dt.R.covopt != CovMatrix::COV_IID || dt.R.mtx.total() != 1)
        DT_RAISE_FOR(func, cv::format("%s component %d: observation noise R must be of kind COV_IID "
                                      "(a single variance), got kind %d",
                                      role, index, static_cast<int>(dt.R.covopt)));
    return dt.R.mtx.at<double>(0, 0);
}

// CV_Assert throws on the first mismatch; S0 and mu0 are checked by element count only, so either
// a row or a column of n entries passes.
void checkShapes(const Dytex& dt, int n, int m) {
    CV_Assert(dt.A.type() == CV_64F && dt.A.rows == n && dt.A.cols == n);
    CV_Assert(dt.C.type() == CV_64F && dt.C.rows == m && dt.C.cols == n);
    CV_Assert(dt.Q.mtx.type() == CV_64F && dt.Q.mtx.rows == n && dt.Q.mtx.cols == n);
    CV_Assert(dt.S0.mtx.type() == CV_64F && dt.S0.mtx.total() == static_cast<size_t>(n));
    CV_Assert(dt.mu0.type() == CV_64F && dt.mu0.total() == static_cast<size_t>(n));
}

cv::Mat meanOf(const Dytex& dt, int m) {
    if (dt.Ymean.empty()) return cv::Mat::zeros(m, 1, CV_64F);
    CV_Assert(dt.Ymean.type() == CV_64F && dt.Ymean.total() == static_cast<size_t>(m));
    // reshape needs continuous data, so a strided Ymean is copied first; a continuous one comes
    // back as a header sharing Ymean's data.
    return dt.Ymean.isContinuous() ? dt.Ymean.reshape(1, m) : dt.Ymean.clone().reshape(1, m);
}

ConstMatrixMap column(const cv::Mat& v) {
    // The map spans v.total() doubles at unit stride whatever v's rows and cols, which is why the
    // data must be continuous.
    CV_Assert(v.type() == CV_64F && v.isContinuous());
    return ConstMatrixMap(v.ptr<double>(), static_cast<Eigen::Index>(v.total()), 1, Eigen::OuterStride<>(1));
}

cv::Mat zeroCube(int frames, int rows, int cols) {
    cv::Mat c = MatVid::create(frames, rows, cols, CV_64F);
    setZero(c);
    return c;
}

// Continuous storage is cleared with one memset over total() * elemSize() bytes; a strided one
// (such as a region of a larger matrix) goes through setTo, which skips the gaps between rows.
void setZero(cv::Mat& m) {
    if (m.isContinuous())
        std::memset(m.data, 0, m.total() * m.elemSize());  // all bits zero is +0.0
    else
        m.setTo(0.0);
}

}  // namespace dytex_detail
