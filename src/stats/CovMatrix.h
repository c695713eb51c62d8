#pragma once
#include <cstddef>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>

// A Gaussian covariance of dimension n, stored as a full matrix, as its diagonal, or as one
// variance shared by every dimension. Copies share the element data of `mtx`.
class CovMatrix {
public:
    enum cov_type : int { COV_FULL = 0, COV_DIAG = 1, COV_IID = 2 };
    enum cov_reg_type : int { COV_REG_NONE = 0, COV_REG_MIN = 1, COV_REG_ADD = 2 };

    int n = 0;
    // n x n (COV_FULL), n x 1 diagonal (COV_DIAG) or 1 x 1 common variance (COV_IID).
    cv::Mat mtx;
    cov_type covopt = COV_FULL;
    cov_reg_type regopt = COV_REG_NONE;
    double regval = 0;

    // Allocates `mtx` for the kind without initialising it.
    CovMatrix(int n, cov_type covopt);
    // Dimension 0, full kind, no regulariser, empty storage: a target for assignment or reading.
    CovMatrix() = default;

    // Covariance about zero of the columns of `data` (n x N); unbiased divides by N-1.
    void calculate(const cv::Mat& data, bool use_unbiased, bool assume_zero_mean);
    // The same from the scatter S (n x n, the sum of x x') of `samples` zero-mean vectors,
    // for data too large to be held as one matrix.
    void fromScatter(const cv::Mat& S, long long samples, bool use_unbiased);
    // Stores the full n x n covariance `M` in this object's kind.
    void set(const cv::Mat& M);
    // Stores the regulariser; it takes effect at the next regularize().
    void setRegularizer(cov_reg_type regopt, double regval);
    void regularize();

    void toFullMatrix(cv::Mat& fmtx) const;
    cv::Mat toFullMatrix() const;
    // Inverse of the same kind, without regulariser. Zero diagonal entries invert to 0.
    CovMatrix inv() const;
    // dst = src * Sigma (src k x n).
    void premultiply(const cv::Mat& src, cv::Mat& dst) const;
    // dst = Sigma * src (src n x k).
    void postmultiply(const cv::Mat& src, cv::Mat& dst) const;
    // Fills every column of X (n x k, allocated by the caller) with an independent
    // zero-mean Gaussian draw of covariance Sigma.
    void randvec(cv::Mat& X, cv::RNG& rng);

    static std::string cov_type_to_string(cov_type opt);
    static std::string cov_reg_type_to_string(cov_reg_type opt);

    // Record form in a byte buffer; the writer needs 115 + 8*mtx.rows*mtx.cols bytes.
    char* writeToMemory(char* mptr);
    // Reads a record from the `len` bytes at `mptr`; returns the position behind it.
    char* readFromMemory(char* mptr, std::size_t len);

private:
    // Square root of the covariance used for sampling, built at the first draw and dropped
    // whenever the covariance changes through this object. A copy never takes it over.
    class SqrtCache {
    public:
        SqrtCache() = default;
        SqrtCache(const SqrtCache&) {}
        SqrtCache& operator=(const SqrtCache&) {
            root.release();
            return *this;
        }
        cv::Mat root;  // B with B*B' = mtx (full), or element-wise roots (diag, iid)
    };
    SqrtCache sqrtmtx;
};

// "CovMatrix (n=<n>; <kind>; reg:<regkind>(<regval>))"
std::ostream& operator<<(std::ostream& output, const CovMatrix& cov);
