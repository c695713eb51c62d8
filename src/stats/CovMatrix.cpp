/*
 * Holds a covariance in one of three shapes chosen at construction: full (n x n), diagonal (n x 1
 * variances) or one common variance (1 x 1). Its values come from zero-mean samples (calculate),
 * from a scatter matrix (fromScatter) or from a full matrix (set), and regularize then adds to or
 * floors the variances by the stored regularizer. Products, inverse and expansion work on the
 * compact storage. randvec draws samples through a square root cached in sqrtmtx.root; each method
 * here that changes mtx releases that cache so the next draw rebuilds it.
 */
#include "stats/CovMatrix.h"

#include <cmath>

#include "utils/MemRecordReader.h"
#include "utils/MemRecordWriter.h"
#include "utils/raise.h"
#include "utils/utils.h"

namespace {
// Any int outside the three enum values fails, such as one cast from a stored record.
bool validCovType(int k) {
    return k == CovMatrix::COV_FULL || k == CovMatrix::COV_DIAG || k == CovMatrix::COV_IID;
}
bool validRegType(int k) {
    return k == CovMatrix::COV_REG_NONE || k == CovMatrix::COV_REG_MIN || k == CovMatrix::COV_REG_ADD;
}

// Every stored entry of a diagonal or common-variance covariance, as one contiguous run.
template <typename F>
void forEachEntry(cv::Mat& m, F f) {
    // Walks the stored rows, so it reaches every entry of the n x 1 or 1 x 1 storage.
    for (int i = 0; i < m.rows; i++) {
        double* row = m.ptr<double>(i);
        for (int j = 0; j < m.cols; j++) f(row[j]);
    }
}
}  // namespace

// The storage gets its shape here but no values; calculate, fromScatter, set or readFromMemory
// fills them.
CovMatrix::CovMatrix(int n, cov_type covopt) : n(n), covopt(covopt) {
    if (!validCovType(covopt)) DT_RAISE("Error: invalid cov_type");
    if (n <= 0) DT_RAISE("Error: invalid n");
    switch (covopt) {
        case COV_FULL: mtx.create(n, n, CV_64F); break;
        case COV_DIAG: mtx.create(n, 1, CV_64F); break;
        case COV_IID: mtx.create(1, 1, CV_64F); break;
    }
}

void CovMatrix::calculate(const cv::Mat& data, bool use_unbiased, bool assume_zero_mean) {
    // The mean is never subtracted, so the samples must already be centred.
    CV_Assert(assume_zero_mean == true);
    CV_Assert(data.rows == n);
    CV_Assert(data.type() == CV_64F);
    // Each column of data is one n-dimensional sample, so N counts the columns.
    long long N = data.cols;
    switch (covopt) {
        case COV_FULL:
            // sum over samples of x x'
            cv::mulTransposed(data, mtx, false);
            break;
        case COV_DIAG:
            // sum over samples of x_i^2, per dimension
            mtx.create(n, 1, CV_64F);
            for (int i = 0; i < n; i++) {
                const double* row = data.ptr<double>(i);
                double s = 0;
                for (int j = 0; j < data.cols; j++) s += row[j] * row[j];
                mtx.at<double>(i) = s;
            }
            break;
        case COV_IID: {
            // every element is one sample of the common variance
            mtx.create(1, 1, CV_64F);
            double s = 0;
            for (int i = 0; i < data.rows; i++) {
                const double* row = data.ptr<double>(i);
                for (int j = 0; j < data.cols; j++) s += row[j] * row[j];
            }
            mtx.at<double>(0) = s;
            // Every element counts as one sample: n = 3 with 10 columns gives N = 30.
            N = static_cast<long long>(data.rows) * data.cols;
            break;
        }
        default: DT_RAISE("unknown cov");
    }
    // For example, 4 samples give a divisor of 3 when unbiased and 4 otherwise.
    const long long divisor = use_unbiased ? N - 1 : N;
    mtx *= 1.0 / static_cast<double>(divisor);
    // The cached square root no longer matches mtx; randvec rebuilds it on its next call.
    sqrtmtx.root.release();
}

void CovMatrix::fromScatter(const cv::Mat& S, long long samples, bool use_unbiased) {
    CV_Assert(S.rows == n && S.cols == n && S.type() == CV_64F);
    long long N = samples;
    switch (covopt) {
        case COV_FULL: S.copyTo(mtx); break;
        // Only the variances S(i,i) are kept; the covariances off the diagonal are dropped.
        case COV_DIAG: cv::Mat(S.diag()).copyTo(mtx); break;
        case COV_IID:
            // every element of every vector is one sample of the common variance
            mtx.create(1, 1, CV_64F);
            mtx.at<double>(0) = cv::trace(S)[0];
            // The trace sums n variances over `samples` vectors, so the divisor counts samples * n
            // values.
            N = samples * n;
            break;
        default: DT_RAISE("unknown cov");
    }
    const long long divisor = use_unbiased ? N - 1 : N;
    mtx *= 1.0 / static_cast<double>(divisor);
    sqrtmtx.root.release();
}

void CovMatrix::set(const cv::Mat& M) {
    const bool isVector = (M.rows == 1 && M.cols == n) || (M.cols == 1 && M.rows == n);
    // Only a full n x n matrix is accepted; a 1 x 1 or vector-shaped M raises before the size
    // check.
    if ((M.rows == 1 && M.cols == 1) || isVector) DT_RAISE("not implemented");
    if (M.rows != n || M.cols != n) DT_RAISE("bad M");
    CV_Assert(M.type() == CV_64F);
    switch (covopt) {
        case COV_FULL: M.copyTo(mtx); break;
        case COV_DIAG:
            mtx.create(n, 1, CV_64F);
            for (int i = 0; i < n; i++) mtx.at<double>(i) = M.at<double>(i, i);
            break;
        case COV_IID: {
            double s = 0;
            for (int i = 0; i < n; i++) s += M.at<double>(i, i);
            mtx.create(1, 1, CV_64F);
            // The common variance is the mean of the diagonal: diagonal (1, 2, 3) gives 2.
            mtx.at<double>(0) = s / n;
            break;
        }
    }
    sqrtmtx.root.release();
}

// Only stores the choice; regularize applies it.
void CovMatrix::setRegularizer(cov_reg_type regopt, double regval) {
    if (!validRegType(regopt)) DT_RAISE("ERROR: invalid cov_reg_type!");
    if (regval < 0) DT_RAISE("ERROR: invalid regval");
    this->regopt = regopt;
    this->regval = regval;
}

void CovMatrix::regularize() {
    if (!validRegType(regopt)) DT_RAISE("ERROR: invalid cov_reg_type!");
    if (regopt == COV_REG_NONE || !validCovType(covopt)) return;
    const double v = regval;
    if (covopt == COV_FULL) {
        if (regopt == COV_REG_ADD) {
            // Adding v to the diagonal raises every eigenvalue by v.
            for (int i = 0; i < mtx.rows; i++) mtx.at<double>(i, i) += v;
        } else {
            // Raise every eigenvalue below v to v. Rebuild only when one was raised, so a
            // well-conditioned covariance stays exactly as it was.
            cv::Mat w, V;  // eigenvalues; eigenvectors as the rows of V
            cv::eigen(mtx, w, V);
            bool raised = false;
            for (int i = 0; i < w.rows; i++) {
                // For example, eigenvalues (5, 0.01) with v = 0.1 become (5, 0.1), and mtx is
                // rebuilt.
                if (w.at<double>(i) < v) {
                    w.at<double>(i) = v;
                    raised = true;
                }
            }
            if (!raised) return;
            // mtx = V' diag(w) V
            cv::Mat WV = V.clone();
            scaleRows(WV, w);
            // WV holds diag(w) V, and GEMM_1_T transposes the first factor, giving V' diag(w) V.
            cv::gemm(V, WV, 1, cv::noArray(), 0, mtx, cv::GEMM_1_T);
            // The product is symmetric only in exact arithmetic.
            mtx = symmetricPart(mtx);
        }
    } else if (regopt == COV_REG_ADD) {
        // Each stored entry of a diagonal or common covariance is itself a variance, so it is
        // shifted or floored directly.
        forEachEntry(mtx, [v](double& x) { x += v; });
    } else {
        forEachEntry(mtx, [v](double& x) {
            if (x < v) x = v;
        });
    }
    sqrtmtx.root.release();
}

void CovMatrix::toFullMatrix(cv::Mat& fmtx) const {
    fmtx.create(n, n, CV_64F);
    switch (covopt) {
        case COV_FULL: mtx.copyTo(fmtx); break;
        case COV_DIAG:
            fmtx.setTo(0);
            for (int i = 0; i < n; i++) fmtx.at<double>(i, i) = mtx.at<double>(i);
            break;
        case COV_IID: cv::setIdentity(fmtx, cv::Scalar(mtx.at<double>(0))); break;
        default: DT_RAISE("ERROR: invalid cov_type!");
    }
}

cv::Mat CovMatrix::toFullMatrix() const {
    cv::Mat fmtx;
    toFullMatrix(fmtx);
    return fmtx;
}

CovMatrix CovMatrix::inv() const {
    CovMatrix out(n, covopt);
    if (covopt == COV_FULL) {
        // Taken as symmetric positive definite; a failed factorisation leaves zeros.
        cv::invert(mtx, out.mtx, cv::DECOMP_CHOLESKY);
    } else {
        // 1/x per stored entry, with 0 for a zero entry (no infinities).
        for (int i = 0; i < mtx.rows; i++) {
            const double x = mtx.at<double>(i);
            out.mtx.at<double>(i) = x == 0 ? 0.0 : 1.0 / x;
        }
    }
    return out;
}

void CovMatrix::premultiply(const cv::Mat& src, cv::Mat& dst) const {
    CV_Assert(src.cols == n);
    switch (covopt) {
        case COV_FULL: cv::gemm(src, mtx, 1, cv::noArray(), 0, dst); break;
        case COV_DIAG:
            src.copyTo(dst);
            // src * diag(mtx): column j of src is scaled by variance j.
            scaleCols(dst, mtx);
            break;
        // A common variance multiplies every element, and the result is written as CV_64F.
        case COV_IID: src.convertTo(dst, CV_64F, mtx.at<double>(0)); break;
        default: DT_RAISE("bad covopt");
    }
}

void CovMatrix::postmultiply(const cv::Mat& src, cv::Mat& dst) const {
    CV_Assert(src.rows == n);
    switch (covopt) {
        case COV_FULL: cv::gemm(mtx, src, 1, cv::noArray(), 0, dst); break;
        case COV_DIAG:
            src.copyTo(dst);
            // diag(mtx) * src: row i of src is scaled by variance i.
            scaleRows(dst, mtx);
            break;
        case COV_IID: src.convertTo(dst, CV_64F, mtx.at<double>(0)); break;
        default: DT_RAISE("bad covopt");
    }
}

void CovMatrix::randvec(cv::Mat& X, cv::RNG& rng) {
    if (!validCovType(covopt)) DT_RAISE("bad covopt");
    cv::Mat& root = sqrtmtx.root;
    // The root is built once and reused until a change to mtx releases it.
    if (root.empty()) {
        if (covopt == COV_FULL) {
            // mtx = U diag(w) U' for a symmetric positive semi-definite mtx, so
            // B = U diag(sqrt(w)) gives B B' = mtx.
            cv::SVD svd(mtx);
            root = svd.u.clone();
            cv::Mat sw;
            cv::sqrt(svd.w, sw);
            scaleCols(root, sw);
        } else {
            cv::sqrt(mtx, root);
        }
    }
    switch (covopt) {
        case COV_FULL: {
            // z takes X's size and holds standard normal values; root is n x n, so X must have n
            // rows, and each column of X = root z then has covariance root root' = mtx.
            cv::Mat z(X.size(), X.type());
            rng.fill(z, cv::RNG::NORMAL, 0, 1);
            cv::gemm(root, z, 1, cv::noArray(), 0, X);
            break;
        }
        case COV_DIAG:
            rng.fill(X, cv::RNG::NORMAL, 0, 1);
            // For a diagonal covariance the root holds the standard deviations, one per row of X.
            scaleRows(X, root);
            break;
        case COV_IID:
            rng.fill(X, cv::RNG::NORMAL, 0, 1);
            // One standard deviation scales every element.
            X *= root.at<double>(0);
            break;
    }
}

std::string CovMatrix::cov_type_to_string(cov_type opt) {
    switch (opt) {
        case COV_FULL: return "full";
        case COV_DIAG: return "diag";
        case COV_IID: return "iid";
    }
    // Reached only for a value outside the enum.
    DT_RAISE("ERROR: bad cov_type");
}

std::string CovMatrix::cov_reg_type_to_string(cov_reg_type opt) {
    switch (opt) {
        case COV_REG_NONE: return "none";
        case COV_REG_MIN: return "min";
        case COV_REG_ADD: return "add";
    }
    DT_RAISE("ERROR: bad cov_reg_type");
}

// Writes the five fields by name; finish returns the position past the record.
char* CovMatrix::writeToMemory(char* mptr) {
    MemRecordWriter w(mptr, "CovMatrix");
    w.writeInt("n", n);
    w.writeEnum("covopt", covopt);
    w.writeEnum("regopt", regopt);
    w.writeDouble("regval", regval);
    w.writeMat("mtx", mtx);
    return w.finish();
}

char* CovMatrix::readFromMemory(char* mptr, std::size_t len) {
    MemRecordReader r(mptr, len, "CovMatrix", "CovMatrix object not found!");
    sqrtmtx.root.release();
    // Fields are matched by name in any order, unknown ones are skipped, and a field the record
    // lacks leaves its member unchanged.
    while (r.nextField()) {
        const std::string& f = r.fieldName();
        if (f == "n") {
            n = r.readInt();
        } else if (f == "covopt") {
            covopt = static_cast<cov_type>(r.readEnum());
        } else if (f == "regopt") {
            regopt = static_cast<cov_reg_type>(r.readEnum());
        } else if (f == "regval") {
            regval = r.readDouble();
        } else if (f == "mtx") {
            cv::Mat stored;
            r.readMat(stored);
            stored.copyTo(mtx);  // into the existing storage when the shape already fits
        } else {
            r.skipField();
        }
    }
    return r.position();
}

std::ostream& operator<<(std::ostream& output, const CovMatrix& cov) {
    // Prints only the shape and the regularizer, not the matrix values.
    return output << "CovMatrix (n=" << cov.n << "; " << CovMatrix::cov_type_to_string(cov.covopt) << "; "
                  << "reg:" << CovMatrix::cov_reg_type_to_string(cov.regopt) << "(" << cov.regval << ")"
                  << ")";
}
