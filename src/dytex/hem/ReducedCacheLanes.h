#pragma once
// The filter and smoother caches of up to kLanes reduced components at once, one component
// per vector lane (Lanes.h). The steps are those of the scalar path (KalmanCore's whitened
// square-root filter, KalmanBackward's joint update, backward information filter and gain
// J_t, and the gain recursion of the smoothed means' sensitivities), on lane matrices: every
// product works on whole vectors and the products of the kLanes components are independent
// chains, where one small component at a time is bound by the latency of its additions.
//
// The lane form covers the ordinary component (laneCacheFits): a positive, not full
// observation variance and a Q that has a factor. A component whose gain factor R11 turns
// out singular, or whose gain recursion grows the rounding enough to try the two-filter form,
// is reported back for the scalar path. Each lane's result is the same whichever lane and
// whichever block of lanes it runs in.
#include <array>
#include <vector>

#include "dytex/hem/LaneHouseholder.h"
#include "dytex/hem/Lanes.h"

#include "dytex/hem/ReducedCacheCubes.h"

class Dytex;

namespace dytex_detail {

class KalmanCore;

// Whether component dt (with its filter's constants in `core`) takes the lane form.
bool laneCacheFits(const Dytex& dt, const KalmanCore& core);

// A block of lanes costs the same however many of its lanes hold a component: about as much
// as two and a half components one at a time. A block with fewer components that fit runs
// them one at a time, as HEM's first splits (one and two reduced components) do.
constexpr int kFewestLaneComponents = 3;

class ReducedCacheLanes {
public:
    // For components of n states, m pixels and sequences of tau frames, working in `storage`
    // (storageDoubles values, which need no particular contents: each is written before it
    // is read).
    ReducedCacheLanes(int n, int m, int tau, double* storage);
    static std::size_t storageDoubles(int n, int m, int tau);

    // The caches of es's reduced components js[0 .. count - 1] (count <= kLanes, each
    // laneCacheFits with its cores[i]) into es's cubes, which the caller has taken. Entry i of
    // the result tells whether component js[i]'s caches were written; those that were not
    // need the one-component path (cacheReducedComponent).
    std::array<bool, kLanes> run(const ReducedCacheCubes& es, const int* js, const KalmanCore* const* cores,
                                 int count);

private:
    Lanes mat(std::size_t& at, int rows, int cols);
    void forward(const std::array<double, kLanes>& lnDetR);
    void backward(std::array<bool, kLanes>& keep);

    int n_, m_, k_, tau_;
    double* store_;
    LaneTriangularization triangularization_;
    // The components' constants.
    Lanes A_, C_, Q_, Lq_, Rc_, QcW_, L0_, S0_;
    // Per frame: P_t, the filtered factors B_t (B_t B_t' = V_t), K_t, N_t, the smoothed and
    // lag-one covariances, and the sensitivities LF_t, LtGt_t and gains J_t.
    std::vector<Lanes> P_, B_, K_, N_, Vs_, X_, LF_, LtGt_, J_;
    std::vector<PerLane> lnDet_;
    // Work matrices of the steps.
    Lanes predict_, update_, Y_, Z_, joint_, solved_, noise_, stacked_, gain_, E_, t1_, t2_, chain_, chainNext_,
        sum_;
    std::vector<double> scratch_;
};

}  // namespace dytex_detail
