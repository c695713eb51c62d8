// Gathering matrices into lanes and scattering them back.
#include "dytex/hem/LaneGather.h"

namespace dytex_detail {

// Element by element: the kLanes values of one element are read from the kLanes matrices and
// written as one vector, so that every store fills a whole vector.
void gather(const Lanes& d, const RowsOf<const double> (&src)[kLanes]) {
    for (int r = 0; r < d.rows; ++r) {
        const double* row[kLanes];
        for (int l = 0; l < kLanes; ++l) row[l] = src[l].p + r * src[l].stride;
        for (int c = 0; c < d.cols; ++c) {
            double* e = d.at(r, c);
            for (int l = 0; l < kLanes; ++l) e[l] = row[l][c];
        }
    }
}

// Element by element too: one vector read, its lanes written to their matrices.
void scatter(const Lanes& s, const RowsOf<double> (&dst)[kLanes], int count) {
    for (int r = 0; r < s.rows; ++r) {
        double* row[kLanes];
        for (int l = 0; l < count; ++l) row[l] = dst[l].p + r * dst[l].stride;
        for (int c = 0; c < s.cols; ++c) {
            const double* e = s.at(r, c);
            for (int l = 0; l < count; ++l) row[l][c] = e[l];
        }
    }
}

}  // namespace dytex_detail
