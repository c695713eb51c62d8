#pragma once
// Householder triangularisation of kLanes small arrays at once, one per vector lane, with the
// rows of each lane in its own order. Each lane gets the reflections of triangularizeColumns
// (HouseholderRows.h) on its own array: the rows are first gathered per lane in the order the
// caller asks for (decreasing length, for the same reason as SortedTriangularization), after
// which the one written reflection step, triangularizeColumns over kLanes lanes, runs on
// whole vectors.
#include <vector>

#include "dytex/hem/Lanes.h"

namespace dytex_detail {

class LaneTriangularization {
public:
    // For arrays of at most rows x cols (stored row after row, lanes(p, rows, cols)).
    LaneTriangularization(int rows, int cols);

    // Per lane, sorts rows begin .. end - 1 among themselves by decreasing length of their
    // first `cols` entries (ties keep their order; the other rows keep their places) and
    // triangularises the first `cols` columns, in place.
    void run(const Lanes& X, int cols, int begin, int end);
    void run(const Lanes& X, int cols) { run(X, cols, 0, X.rows); }

    // The two halves of run, for callers that choose the order themselves: the lengths and
    // the sorted order of rows begin .. end - 1 of each lane into order(l) (the others in
    // place), then the rows gathered in that order and triangularised.
    void sortRows(const Lanes& X, int cols, int begin, int end);
    int* order(int lane) { return order_.data() + static_cast<std::size_t>(lane) * rows_; }
    void gatherAndTriangularize(const Lanes& X, int cols);

private:
    int rows_;
    std::vector<double> copy_, length_, column_;
    std::vector<int> order_, moved_;
};

// The reflections of triangularizeColumns on the first `cols` columns of every lane of X
// (rows in the order they stand): its lane form, with every lane's bits those of the one array.
void triangularizeLanes(const Lanes& X, int cols);

// The length of row r's first `cols` entries in every lane, with scaledLength's care where
// the squares leave the double range.
PerLane laneRowLengths(const Lanes& X, int r, int cols, double* scratch);
// The same for rows begin .. end - 1, row r's lengths at out[(r - begin) kLanes ..].
void laneRowLengths(const Lanes& X, int begin, int end, int cols, double* out, double* scratch);

}  // namespace dytex_detail
