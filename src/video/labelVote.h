#pragma once
// Majority vote of a volume of 8-bit labels over a box around each voxel.
#include <opencv2/core.hpp>

#include <cstdint>

// Majority vote of the F x R x C labels `in` (frames x rows x columns) into `out`, continuous
// volumes that may be the same memory: each voxel takes the label among 0..numclass most
// frequent in the box of sx rows, sy columns and sz frames around it (cut at the volume's
// border), ties going to the lower label. Parallel over tiles; the result is the same for
// any number of threads.
void voteTiles(const uchar* in, uchar* out, int F, int R, int C, int sx, int sy, int sz, int numclass);

// The bytes that a thread keeps for voteTiles in labels of frames x rows x columns.
double voteTileMemory(std::int64_t frames, int rows, int cols, int sx, int sy, int sz);
