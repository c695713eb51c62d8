/*
 * Writes two-dimensional matrices into a raw buffer as records and reads them back; each call
 * returns the pointer just past what it handled, so records can follow one another. A record is an
 * int32 length, then the type, rows, cols and element size as int32, then the rows packed without
 * padding. readMatrix starts at the type field, past the length.
 */
#include "utils/memRecords.h"

#include <cstdint>
#include <cstring>

#include "utils/raise.h"

namespace {
const int kMatrixHeaderBytes = 16;  // type, rows, cols, element size

char* putInt32(char* p, std::int32_t v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

std::int32_t getInt32(const char* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

char* writeMatrix(char* mptr, cv::Mat& mtx) {
    CV_Assert(mtx.dims <= 2);
    // The element size is the last step; a matrix with no dimensions gets 0.
    const int elemSize = mtx.dims == 0 ? 0 : static_cast<int>(mtx.step[mtx.dims - 1]);
    const bool hasElements = mtx.rows > 0 && mtx.cols > 0;
    if (hasElements && mtx.type() != CV_64F) DT_RAISE("type not handled yet");

    // The length counts the 16 header bytes and the data but not itself; for example, a 2 x 3
    // matrix gives 16 + 6 * 8 = 64.
    mptr = putInt32(mptr, kMatrixHeaderBytes + mtx.rows * mtx.cols * elemSize);
    mptr = putInt32(mptr, mtx.type());
    mptr = putInt32(mptr, mtx.rows);
    mptr = putInt32(mptr, mtx.cols);
    mptr = putInt32(mptr, elemSize);
    for (int i = 0; i < mtx.rows; i++) {
        // Through the row step, so sub-matrix views are written correctly.
        std::memcpy(mptr, mtx.ptr<double>(i), sizeof(double) * mtx.cols);
        mptr += sizeof(double) * mtx.cols;
    }
    return mptr;
}

char* readMatrix(char* mptr, std::size_t len, cv::Mat& mtx) {
    if (len < static_cast<std::size_t>(kMatrixHeaderBytes))
        DT_RAISE("matrix record truncated: header runs past the buffer");
    const int type = getInt32(mptr);
    const int rows = getInt32(mptr + 4);
    const int cols = getInt32(mptr + 8);
    // The element size field is implied by the type and not read.
    mptr += kMatrixHeaderBytes;
    if (rows < 0 || cols < 0) DT_RAISE(cv::format("matrix record with negative size %d x %d", rows, cols));
    const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    if (count > 0 && type != CV_64F) DT_RAISE("type not handled yet");
    // Dividing instead of multiplying keeps a huge rows * cols from overflowing the check. len is
    // already known to cover the header here.
    if (count > (len - kMatrixHeaderBytes) / sizeof(double))
        DT_RAISE(cv::format("matrix record truncated: %d x %d elements run past the buffer", rows, cols));

    mtx.create(rows, cols, type);  // keeps existing storage of exactly this shape and type
    if (rows == 0) return mptr;
    for (int i = 0; i < rows; i++) {
        std::memcpy(mtx.ptr<double>(i), mptr, sizeof(double) * cols);
        mptr += sizeof(double) * cols;
    }
    return mptr;
}
