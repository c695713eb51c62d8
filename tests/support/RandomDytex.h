#pragma once
// Random dynamic textures for tests, and sequences drawn from them. One builder makes every
// test model; a model is fixed by its options and seed (or the generator's state), because
// tests that reproduce a fault depend on the exact draws.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "dytex/Dytex.h"
#include "dytex/DytexOptions.h"

namespace dttest {

// How the drawn numbers become parameters. Both kinds draw, in this order, A (n x n) and C
// (m x n) with entries ~N(0,1), mu0 ~N(0,1) and, with a mean, Ymean ~N(0,1).
enum class DytexDraw {
    // A scaled to spectral norm rho (so a stable system), C as drawn; Q and full covariances
    // drawn after Ymean as B B' / n + 0.1 I with B ~N(0,1), diagonal and iid entries uniform
    // in [0.2, 1.2), in the order Q, R, S0.
    Gaussian,
    // A = rho U V' from the SVD of the draw (every eigenvalue of magnitude rho), C = cscale
    // times the left singular vectors of the draw (orthonormal columns); Q = qvar I,
    // R = rvar I and S0 = s0var I in their kinds, nothing drawn.
    Orthogonal,
};

struct RandomDytexOptions {
    DytexOptions shape;  // n, m, the kinds of R and S0, the mean mode
    DytexDraw draw = DytexDraw::Gaussian;
    double rho = 0.9;
    double cscale = 1.0, qvar = 0.1, rvar = 0.01, s0var = 0.5;  // Orthogonal only
    bool withCvs = false;  // fill the HEM cache Cvs (n x min(m, n), Cvs Cvs' = C'C)

    // Not explicit: most tests give a bare shape (DytexOptions) where these options go.
    RandomDytexOptions(const DytexOptions& s) : shape(s) {}
};

// Components as HEM takes them: iid R, diagonal S0, Gaussian draws, the Cvs cache filled.
RandomDytexOptions hemModel(int n, int m, bool withMean);
// Orthogonal draws with iid R and diagonal S0 (the kinds EM learns).
RandomDytexOptions orthogonalModel(int n, int m, DytexOptions::Ymean_type Yopt, double rho = 0.9,
                                   double cscale = 1.0, double qvar = 0.1, double rvar = 0.01, double s0var = 0.5);

// A model drawn from `rng` (which moves on past the draws), or from a generator of this seed.
Dytex randomDytex(const RandomDytexOptions& opt, cv::RNG& rng);
Dytex randomDytex(const RandomDytexOptions& opt, uint64_t seed);

// Sets every stored entry of a covariance to zero.
void zeroCovariance(CovMatrix& cov);

// N sequences of tau frames sampled from the model, each m x tau (frames as observed,
// observation noise included), drawn from the given generator.
std::vector<cv::Mat> sampleSequences(const Dytex& dt, int N, int tau, cv::RNG& rng);

// Sequences of equal shape (each m x tau) as one tau x m x N cube: frame t of sequence i is
// column i of slice t, the layout the cube forms of the filters and smoothers read.
cv::Mat sequenceCube(const std::vector<cv::Mat>& seqs);

// One sequence of tau frames of rows x cols pixels (rows * cols = m) drawn from a model with
// iid R and diagonal S0, with observation noise, as a tau x rows x cols CV_64F volume (pixels
// vectorised column by column).
cv::Mat sampleVideo(const Dytex& d, int tau, int rows, int cols, cv::RNG& rng);

// The same sequence as an m x tau matrix, one frame per column.
cv::Mat volumeToColumns(const cv::Mat& vid);

}  // namespace dttest
