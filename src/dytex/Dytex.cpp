/*
 * Builds dynamic texture models, applies their regularisers, bounds the spectral radius of A, and
 * prints models as a size summary or as MATLAB assignments. A model built from options gets
 * matrices of the sizes those options give, but their values are not set. regularize applies what
 * setRegularizer stored. deepCopy clones every matrix, including the cache Cvs, so the copy shares
 * no element data with its source.
 */
#include "dytex/Dytex.h"

#include "utils/eigc.h"
#include "utils/raise.h"

namespace {
// Largest eigenvalue magnitude that the transition matrix may keep.
const double kMaxSpectralRadius = 0.999;
}  // namespace

Dytex::Dytex() : vrows(0), vcols(0), isempty(true), isCvs(false) {}

Dytex::Dytex(const DytexOptions& opt) : dtopt(opt) {
    if (opt.Yopt == DytexOptions::NONZERO_YMEAN) Ymean.create(opt.m, 1, CV_64F);
    A.create(opt.n, opt.n, CV_64F);
    C.create(opt.m, opt.n, CV_64F);
    mu0.create(opt.n, 1, CV_64F);
    // Only R and S0 take their kind from the options; Q is always full.
    R = CovMatrix(opt.m, opt.Ropt);
    Q = CovMatrix(opt.n, CovMatrix::COV_FULL);
    S0 = CovMatrix(opt.n, opt.Sopt);
    vrows = 0;
    vcols = 0;
    isempty = false;
    isCvs = false;
    // Yopt is checked only after allocation; a mode that is neither kind raises before the model
    // is marked usable by the caller.
    if (opt.Yopt != DytexOptions::ZERO_YMEAN && opt.Yopt != DytexOptions::NONZERO_YMEAN) DT_RAISE("bad Yopt");
}

Dytex::~Dytex() = default;

void Dytex::setRegularizer(const DytexRegOptions& dtreg) {
    R.setRegularizer(dtreg.Ropt, dtreg.Rval);
    Q.setRegularizer(dtreg.Qopt, dtreg.Qval);
    S0.setRegularizer(dtreg.Sopt, dtreg.Sval);
}

void Dytex::regularize(bool regA) {
    R.regularize();
    Q.regularize();
    S0.regularize();
    if (regA) regularizeA();
}

void Dytex::regularizeA() {
    cv::Mat eigs = eigc(A);
    cv::Mat mags = eigc_abs(eigs);
    double r = 0;
    // r is the spectral radius; for example, with r = 1.998 the step below halves A, leaving
    // 0.999. An A already within the limit is left unchanged.
    cv::minMaxLoc(mags, nullptr, &r);
    // Scaling A scales every eigenvalue by the same factor. The expression is written back
    // into A's own storage, so a copy sharing A sees the change, like the covariances do.
    if (r > kMaxSpectralRadius) A = (A * kMaxSpectralRadius) / r;
}

// Prints only the matrix sizes, not their values.
void Dytex::dump(std::ostream& output) const {
    output << "Dytex ({";
    dtopt.dump(output);
    output << "}; ";
    output << "Ymean[" << Ymean.rows << "x" << Ymean.cols << "]; ";
    output << "A[" << A.rows << "x" << A.cols << "]; ";
    output << "C[" << C.rows << "x" << C.cols << "]; ";
    output << "mu0[" << mu0.rows << "x" << mu0.cols << "]; ";
    output << "R[" << R << "]; ";
    output << "Q[" << Q << "]; ";
    output << "S0[" << S0 << "]";
    output << ")";
}

void Dytex::dump_matlab(std::ostream& output) const {
    output << "clear dt;" << std::endl;
    output << "dt.Ymean=" << Ymean << ";" << std::endl;
    output << "dt.Ahat=" << A << ";" << std::endl;
    output << "dt.Chat=" << C << ";" << std::endl;
    output << "dt.mu0=" << mu0 << ";" << std::endl;
    // The covariances are written in their stored form, so a diagonal or iid R gives a column or a
    // single value.
    output << "dt.Rhat=" << R.mtx << ";" << std::endl;
    output << "dt.Qhat=" << Q.mtx << ";" << std::endl;
    output << "dt.S0=" << S0.mtx << ";" << std::endl;
}

std::ostream& operator<<(std::ostream& output, const Dytex& dt) {
    dt.dump(output);
    return output;
}

namespace {
CovMatrix deepCopy(const CovMatrix& src) {
    CovMatrix c = src;
    c.mtx = src.mtx.clone();
    return c;
}
}  // namespace

Dytex deepCopy(const Dytex& src) {
    // The plain copy carries over the options, sizes and flags. Each matrix is then cloned, so
    // isCvs stays true for the cloned Cvs.
    Dytex d = src;
    d.Ymean = src.Ymean.clone();
    d.A = src.A.clone();
    d.C = src.C.clone();
    d.mu0 = src.mu0.clone();
    d.Cvs = src.Cvs.clone();
    d.R = deepCopy(src.R);
    d.Q = deepCopy(src.Q);
    d.S0 = deepCopy(src.S0);
    return d;
}
