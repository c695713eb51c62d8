#pragma once
#include <cstddef>
#include <opencv2/core.hpp>

// Matrix record: int32 size (bytes that follow it: 16 + rows*cols*8), int32 type code,
// int32 rows, int32 cols, int32 element size, then the elements row by row. Only 64-bit
// floating-point matrices carry elements. All values native byte order, unpadded.

// Writes the matrix record of `mtx` (at most two dimensions) at `mptr`; returns the
// position behind it.
char* writeMatrix(char* mptr, cv::Mat& mtx);

// Reads a matrix record whose size field has already been consumed: `mptr` points at the
// type code and `len` bytes are readable from there. Returns the position behind the
// elements. Negative dimensions, or elements running past `len`, raise an error before
// `mtx` is touched.
char* readMatrix(char* mptr, std::size_t len, cv::Mat& mtx);
