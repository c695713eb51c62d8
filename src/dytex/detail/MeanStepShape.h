#pragma once
// The sizes of a thread's buffers for the mean step of the Kalman filter over a block of
// sequences: the key under which threadScratch keeps them, so that buffers of another model
// or block width are made anew.

namespace dytex_detail {

struct MeanStepShape {
    int n = 0;           // states
    int m = 0;           // pixels per frame
    int k = 0;           // min(m, n), the rank of the whitened innovations
    int maxCols = 0;     // sequences in a block
    bool dense = false;  // the m x m form of the step (else the whitened one)

    bool operator==(const MeanStepShape& o) const {
        return n == o.n && m == o.m && k == o.k && maxCols == o.maxCols && dense == o.dense;
    }
};

}  // namespace dytex_detail
