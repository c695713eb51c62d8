// The layouts of a block's results and weighted sums, carved in a fixed order.
#include "dytex/hem/BlockResults.h"

namespace dytex_detail {

BlockResults::BlockResults(double* buffer, int n, int m, int Ka) {
    Carver c(buffer);
    pairs.resize(Ka);
    for (PairStatistics& s : pairs) {
        s.ell = c.lanes(1, 1);
        s.xij = c.lanes(n, 1);
        s.betaj = c.lanes(n, 1);
        s.etaj = c.lanes(n, n);
        s.Phij = c.lanes(n, n);
        s.varphij = c.lanes(n, n);
        s.phij = c.lanes(n, n);
        s.Psij = c.lanes(n, n);
        s.Gammaj = c.lanes(m, n);
        s.Lambdaj = c.lanes(1, 1);
    }
    gammaj = c.lanes(m, 1);
    used = c.used();
}

BlockSums::BlockSums(double* buffer, int n, int m, int Ka) {
    Carver c(buffer);
    pairs.resize(Ka);
    for (Pair& p : pairs) {
        p.xij = c.frames(1, n, 1);
        p.etaj = c.frames(1, n, n);
        p.gammaj = c.frames(1, m, 1);
        p.Phij = c.frames(1, n, n);
        p.varphij = c.frames(1, n, n);
        p.phij = c.frames(1, n, n);
        p.betaj = c.frames(1, n, 1);
        p.Psij = c.frames(1, n, n);
        p.Gammaj = c.frames(1, m, n);
        p.Lambdaj = c.frames(1, 1, 1);
    }
    used = c.used();
}

}  // namespace dytex_detail
