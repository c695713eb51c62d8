// Point, matrix and matrix-list records.
#include "bufferer/Bufferer.h"

#include <cstdint>

#include "utils/raise.h"

namespace {

// Bytes per element of each storable type; 0 for a type the container does not store.
int storedElementSize(int type) {
    switch (type) {
        case CV_64F: return 8;
        case CV_8U: return 1;
        case CV_64FC3: return 24;
        default: return 0;
    }
}

// Calls fn(row, bytes) for the rows of a two- or three-dimensional matrix in storage
// order (last index fastest), going through the steps so that views into larger
// matrices are handled; a continuous matrix is one row.
template <typename F>
void forEachRow(cv::Mat m, F fn) {
    if (m.isContinuous()) {
        fn(m.data, m.total() * m.elemSize());
    } else if (m.dims == 2) {
        const std::size_t rowBytes = static_cast<std::size_t>(m.cols) * m.elemSize();
        for (int r = 0; r < m.rows; ++r) fn(m.ptr(r), rowBytes);
    } else {
        const std::size_t rowBytes = static_cast<std::size_t>(m.size[2]) * m.elemSize();
        for (int f = 0; f < m.size[0]; ++f)
            for (int r = 0; r < m.size[1]; ++r) fn(m.ptr(f, r), rowBytes);
    }
}

// Smallest nested "Mat" record of a matrix list: "Mat" NUL, version, size and the
// 17-byte "isempty" record.
const std::size_t kMinMatRecord = 4 + 4 + 4 + 17;

}  // namespace

void Bufferer::write(const cv::Point3i& p) {
    const long pos = writeHeader("Point3i");
    write("x", p.x);
    write("y", p.y);
    write("z", p.z);
    writeSize(pos);
}

void Bufferer::read(cv::Point3i& p) {
    readHeader("Point3i", true);
    read("x", p.x);
    read("y", p.y);
    read("z", p.z);
    readEnd();
}

void Bufferer::write(std::string name, const cv::Mat& mtx) {
    const bool empty = mtx.empty();
    // A matrix that cannot be stored is refused before any of its record is written.
    if (!empty) {
        CV_Assert((mtx.dims==3)||(mtx.dims==2));
        CV_Assert((mtx.type()==CV_64F) || (mtx.type()==CV_8U) || (mtx.type()==CV_64FC3));
    }
    const long pos = writeHeader(name);
    write("isempty", empty);
    if (empty) {
        writeSize(pos);
        return;
    }
    const std::int32_t type = mtx.type();
    writeBytes(&type, sizeof(type));
    if (mtx.dims == 2)
        write(cv::Point3i(1, mtx.rows, mtx.cols));
    else
        write(cv::Point3i(mtx.size[0], mtx.size[1], mtx.size[2]));
    const std::int32_t elemSize = static_cast<std::int32_t>(mtx.elemSize());
    writeBytes(&elemSize, sizeof(elemSize));

    forEachRow(mtx, [this](const uchar* row, std::size_t n) { writeBytes(row, n); });
    writeSize(pos);
}

void Bufferer::read(std::string name, cv::Mat& mtx) {
    readHeader(name, true);
    bool empty = false;
    read("isempty", empty);
    if (empty) {
        readEnd();
        return;
    }
    std::int32_t type = 0;
    readBytes(&type, sizeof(type));
    cv::Point3i sz;
    read(sz);
    std::int32_t elemSize = 0;
    readBytes(&elemSize, sizeof(elemSize));

    if (storedElementSize(type) == 0) DT_RAISE(withPath("type not handled yet"));
    if (elemSize != storedElementSize(type))
        DT_RAISE(withPath(
            cv::format("Element size %d does not match type %d in matrix \"%s\"", elemSize, type, name.c_str())));
    // The elements must fit in what remains of the record before anything is allocated.
    std::int64_t limit = remaining() / elemSize;
    bool fits = sz.x > 0 && sz.y > 0 && sz.z > 0;
    for (int s : {sz.x, sz.y, sz.z}) {
        if (!fits) break;
        fits = s <= limit;
        if (fits) limit /= s;
    }
    if (!fits)
        DT_RAISE(withPath(cv::format("Bad sizes %d x %d x %d of matrix \"%s\"", sz.x, sz.y, sz.z, name.c_str())));

    // create keeps the target's storage when shape and type already match, so other
    // headers sharing it see the loaded values.
    if (sz.x == 1) {
        mtx.create(sz.y, sz.z, type);
    } else {
        const int dims[3] = {sz.x, sz.y, sz.z};
        mtx.create(3, dims, type);
    }
    forEachRow(mtx, [this](uchar* row, std::size_t n) { readBytes(row, n); });
    readEnd();
}

void Bufferer::write(std::string name, const std::vector<cv::Mat>& mats) {
    const long pos = writeHeader(name);
    const std::int32_t n = static_cast<std::int32_t>(mats.size());
    writeBytes(&n, sizeof(n));
    for (const cv::Mat& m : mats) write("Mat", m);
    writeSize(pos);
}

void Bufferer::read(std::string name, std::vector<cv::Mat>& mats) {
    readHeader(name, true);
    const int n = readCount(kMinMatRecord);
    for (int i = 0; i < n; ++i) {
        cv::Mat m;
        read("Mat", m);
        mats.push_back(m);
    }
    readEnd();
}
