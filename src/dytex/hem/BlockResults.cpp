// The layouts of a block's results and weighted sums, carved in a fixed order.
#include "dytex/hem/BlockResults.h"

namespace dytex_detail {

BlockResults::BlockResults(double* buffer, int n, int m, int Ka) {
    Carver c(buffer);
    pairs.resize(Ka);
    for (PairStatistics& s : pairs) {
        s.ell = c.lanes(1, 1);
        forEachAggregate(
            [&](const AggregateShape& shape, Lanes& stat) {
                // Aggregates of the bases alone (gammaj) get no lanes per pair; the block's single
                // copy, carved after all pairs, is shared by every pair.
                if (!shape.basesOnly) stat = c.lanes(shape.rowsOf(n, m), shape.colsOf(n, m));
            },
            s);
    }
    gammaj = c.lanes(m, 1);
    for (PairStatistics& s : pairs) s.gammaj = gammaj;
    // With a null buffer only this count holds, so the same constructor sizes the buffer.
    used = c.used();
}

BlockSums::BlockSums(double* buffer, int n, int m, int Ka) {
    Carver c(buffer);
    pairs.resize(Ka);
    for (Pair& p : pairs)
        forEachAggregate(
            [&](const AggregateShape& shape, Frames& sum) {
                // Every aggregate, gammaj included, gets one frame per active component here.
                sum = c.frames(1, shape.rowsOf(n, m), shape.colsOf(n, m));
            },
            p);
    used = c.used();
}

}  // namespace dytex_detail
