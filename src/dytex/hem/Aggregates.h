#pragma once
// The aggregates of the HEM statistics, listed once: their fields (Aggregates) and, for each,
// its shape and what its weighted sum is divided by (forEachAggregate). Everything that holds,
// carves, clears, weights or stores them (Estats, a block's results and weighted sums) visits
// them through forEachAggregate, so that a new statistic is a field and a line here, and the
// kernel's code that computes it.

namespace dytex_detail {

// The size of a statistic's rows or columns: 1, the states n or the pixels m.
enum class Extent { one, states, pixels };
// What a statistic's weighted sum is divided by: nothing, the tau frames or the tau - 1
// transitions.
enum class Average { none, frames, transitions };

struct AggregateShape {
    Extent rows, cols;
    Average over;
    // The same for every reduced component (it depends on the base components alone): a
    // block computes it once for all its pairs.
    bool basesOnly = false;

    static int extent(Extent e, int n, int m) { return e == Extent::one ? 1 : e == Extent::states ? n : m; }
    int rowsOf(int n, int m) const { return extent(rows, n, m); }
    int colsOf(int n, int m) const { return extent(cols, n, m); }
    // The weight w of a pair, divided as the aggregate is.
    double averaged(double w, int tau) const {
        return over == Average::none ? w : over == Average::frames ? w / tau : w / (tau - 1);
    }
};

// One T per aggregate, by name (Scalar for the scalar one).
template <class T, class Scalar = T>
struct Aggregates {
    T xij;           // n x 1 expected initial state
    T etaj;          // n x n expected initial second moment
    T gammaj;        // m x 1 average expected observation
    T Phij;          // n x n second moments averaged over frames 1..tau
    T varphij;       // the same over frames 2..tau
    T phij;          // the same over frames 1..tau-1
    T betaj;         // n x 1 average expected state
    T Psij;          // n x n lag-one cross moments over frames 2..tau
    T Gammaj;        // m x n observation-state cross moments
    Scalar Lambdaj;  // expected squared observation norm
};

// Calls f(shape, the aggregate's field of each set) for every aggregate, in the order above.
template <class F, class... Sets>
void forEachAggregate(F&& f, Sets&... sets) {
    using E = Extent;
    using A = Average;
    f(AggregateShape{E::states, E::one, A::none}, sets.xij...);
    f(AggregateShape{E::states, E::states, A::none}, sets.etaj...);
    f(AggregateShape{E::pixels, E::one, A::frames, true}, sets.gammaj...);
    f(AggregateShape{E::states, E::states, A::frames}, sets.Phij...);
    f(AggregateShape{E::states, E::states, A::transitions}, sets.varphij...);
    f(AggregateShape{E::states, E::states, A::transitions}, sets.phij...);
    f(AggregateShape{E::states, E::one, A::frames}, sets.betaj...);
    f(AggregateShape{E::states, E::states, A::transitions}, sets.Psij...);
    f(AggregateShape{E::pixels, E::states, A::frames}, sets.Gammaj...);
    f(AggregateShape{E::one, E::one, A::frames}, sets.Lambdaj...);
}

}  // namespace dytex_detail
