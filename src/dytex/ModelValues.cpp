#include "dytex/ModelValues.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "dytex/detail/EigenDense.h"

namespace {

// Relative slack of the symmetry and semi-definiteness tests: a covariance computed in
// floating point may miss either by rounding, far less than this; a damaged or indefinite
// one misses by far more.
constexpr double kRoundingSlack = 1e-8;

bool allFinite(const cv::Mat& m) { return m.empty() || cv::checkRange(m, true); }

// A full covariance stored as a square matrix of doubles: the caller checked its entries are
// finite. "" or the fault.
std::string fullCovarianceFault(const cv::Mat& M) {
    const int n = M.rows;
    double largest = 0.0, asymmetry = 0.0;
    for (int i = 0; i < n; ++i) {
        if (M.at<double>(i, i) < 0.0) return "has a negative variance";
        for (int j = 0; j < n; ++j) {
            largest = std::max(largest, std::abs(M.at<double>(i, j)));
            asymmetry = std::max(asymmetry, std::abs(M.at<double>(i, j) - M.at<double>(j, i)));
        }
    }
    if (asymmetry > kRoundingSlack * largest) return "is not symmetric";
    // Semi-definite: the smallest eigenvalue of the symmetric matrix is not below zero by
    // more than rounding, measured against the largest eigenvalue magnitude.
    Eigen::MatrixXd S(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) S(i, j) = 0.5 * (M.at<double>(i, j) + M.at<double>(j, i));
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(S, Eigen::EigenvaluesOnly);
    if (eig.info() != Eigen::Success) return "has no eigen-decomposition";
    const Eigen::VectorXd& lambda = eig.eigenvalues();  // ascending
    const double scale = std::max(std::abs(lambda(0)), std::abs(lambda(n - 1)));
    if (lambda(0) < -kRoundingSlack * scale)
        return cv::format("is not positive semi-definite (eigenvalue %g)", lambda(0));
    return "";
}

std::string covarianceFault(const CovMatrix& c) {
    const cv::Mat& M = c.mtx;
    if (!allFinite(M)) return "has a non-finite entry";
    if (M.empty() || M.type() != CV_64F || M.dims != 2) return "";
    if (c.covopt != CovMatrix::COV_FULL) {
        // A variance per dimension, or one shared by all.
        for (int i = 0; i < M.rows; ++i)
            for (int j = 0; j < M.cols; ++j)
                if (M.at<double>(i, j) < 0.0) return "has a negative variance";
        return "";
    }
    if (M.rows != M.cols) return "";
    return fullCovarianceFault(M);
}

}  // namespace

std::string dytexValueFault(const Dytex& d) {
    const std::pair<const char*, const cv::Mat*> matrices[] = {
        {"Ymean", &d.Ymean}, {"A", &d.A}, {"C", &d.C}, {"mu0", &d.mu0}};
    for (const auto& [name, m] : matrices)
        if (!allFinite(*m)) return std::string(name) + " has a non-finite entry";
    const std::pair<const char*, const CovMatrix*> covariances[] = {{"R", &d.R}, {"Q", &d.Q}, {"S0", &d.S0}};
    for (const auto& [name, c] : covariances) {
        const std::string fault = covarianceFault(*c);
        if (!fault.empty()) return std::string(name) + " " + fault;
    }
    return "";
}

std::string mixtureValueFault(const DytexMix& dtm) {
    bool anyWeight = false;
    for (size_t k = 0; k < dtm.alpha.size(); ++k) {
        const double a = dtm.alpha[k];
        const std::string which = "weight " + std::to_string(k + 1);
        if (!std::isfinite(a)) return which + " is not finite";
        if (a < 0.0) return which + " is negative";
        anyWeight = anyWeight || a > 0.0;
    }
    if (!dtm.alpha.empty() && !anyWeight) return "the weights are all zero";
    for (size_t k = 0; k < dtm.dt.size(); ++k) {
        const std::string fault = dytexValueFault(dtm.dt[k]);
        if (!fault.empty()) return "component " + std::to_string(k + 1) + "'s " + fault;
    }
    return "";
}
