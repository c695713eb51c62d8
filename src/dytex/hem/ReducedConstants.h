#pragma once
// What the block kernel of the HEM statistics (EstatsBlock) reads of the reduced components.
#include <cmath>
#include <cstddef>
#include <vector>

#include "dytex/hem/ReducedCaches.h"
#include "dytex/hem/Carver.h"

namespace dytex_detail {

class HemWorkspace;

// Per-step constants of the active reduced components that do not depend on the base
// components, derived once per pass from the caches of Estats. Several threads may read them.
class ReducedConstants {
public:
    ReducedConstants(const ReducedCaches& es, HemWorkspace& ws);

    const ReducedCaches es;
    int n, m, tau, Ka;
    int k;                    // min(m, n), the columns of U2
    std::vector<int> active;  // reduced component of each active index
    std::vector<double> r2;   // their observation noise variances
    // Per active component a: the sum over t of LtGt_t = E_t K_t (n x m), and C2 = U2 R2
    // with orthonormal U2 (m x k) and R2 (k x n) ...
    Frames sumLG, U2, R2;
    // ... and per step t, frame a tau + t: Kk_t = K_t U2 (n x k; the gain K_t = Kk_t U2'),
    // Kk_t Kk_t', I - K_t C2, M_t = I - J_t A2 (the smoother's weight of the filtered state
    // of frame t), EKk_t = E_t Kk_t (LtGt_t = EKk_t U2'),
    // the whitening X_t = L_t^-1 of the Cholesky factor L_t of R2 P_t R2' + r2 I (k x k),
    // Y_t = X_t R2 (k x n) and Y_t'Y_t = C2'S_t^-1 C2.
    Frames Kk, KkKk, IKC, Ms, EKk, Xs, Ys, K33;
    Frames trKs;  // {1, Ka, tau}: |X_t|^2, the trace of (R2 P_t R2' + r2 I)^-1
    MatrixMap at(const Frames& f, int a, int t) const { return f[a * tau + t]; }

private:
    // The components whose whitening is the filter's own N_t (a positive, finite r2): their
    // per-step constants run kLanes components at a time, in lanes (ReducedConstantsLanes.cpp).
    // The others, whose whitening needs a Cholesky factor of its own, run one at a time.
    std::vector<int> laned;  // their active indices, in order
    bool whitenedByFilter(int a) const { return r2[a] > 0 && std::isfinite(r2[a]); }
    void factorObservation(int a);  // U2, R2 and sumLG of component a
    void derive(int a);             // the per-step constants of one component
    // The per-step constants of steps tBegin .. tEnd - 1 of the laned components first ..
    // first + count - 1 (count <= kLanes), in the scratch storage of laneScratchDoubles().
    void deriveLanes(int first, int count, int tBegin, int tEnd, double* scratch);
    size_t laneScratchDoubles() const;
};

}  // namespace dytex_detail
