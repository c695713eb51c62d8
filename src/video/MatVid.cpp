/*
 * Implements MatVid's in-memory operations on volumes stored as one three-dimensional cv::Mat of
 * frames x rows x columns. frame builds a two-dimensional header over one frame's bytes, and
 * reduce, repeat and dump_matlab all work through it. vectorize, unvectorize and their one-frame
 * forms share one column-major copier, so each unvectorize call reverses the layout its vectorize
 * counterpart produces.
 */
#include "video/MatVid.h"

#include <cstring>

#include "utils/raise.h"

namespace {

// Copies between a rows x cols frame (row step frameStep) and a column of rows*cols
// elements (element step colStep), column-major: frame pixel (y, x) <-> column element
// x*rows + y. Elements of elemSize bytes, any type and channel count.
void copyFrameColumn(uchar* frame, size_t frameStep, uchar* col, size_t colStep, int rows,
                     int cols, size_t elemSize, bool toColumn) {
    // Frame column x fills column elements x*rows to x*rows+rows-1; e.g. with rows=2, pixel (1, 2)
    // goes to element 2*2+1 = 5.
    for (int x = 0; x < cols; ++x) {
        for (int y = 0; y < rows; ++y) {
            uchar* f = frame + y * frameStep + x * elemSize;
            // x is cast to size_t before the multiplication, so x*rows is computed in size_t
            // arithmetic rather than int.
            uchar* c = col + (static_cast<size_t>(x) * rows + y) * colStep;
            if (toColumn)
                std::memcpy(c, f, elemSize);
            else
                std::memcpy(f, c, elemSize);
        }
    }
}

}  // namespace

cv::Mat MatVid::create(int frames, int rows, int cols, int type) {
    const int sz[3] = {frames, rows, cols};
    return cv::Mat(3, sz, type);
}

cv::Mat MatVid::frame(const cv::Mat& vid, int f) {
    CV_Assert(vid.dims == 3);
    CV_Assert((f>=0) && (f<vid.size[0]));
    // The header points straight into the volume's data with step[1] as its row step, so it shares
    // the memory but does not hold the reference count.
    return cv::Mat(vid.size[1], vid.size[2], vid.type(), vid.data + f * vid.step[0], vid.step[1]);
}

cv::Mat MatVid::subvid(const cv::Mat& vid, const cv::Range& frange, const cv::Range& rrange,
                       const cv::Range& crange) {
    // Only explicit ranges are bounds-checked; cv::Range::all() takes the whole axis unchecked.
    if (frange != cv::Range::all()) {
        CV_Assert(frange.start >= 0 && frange.start < vid.size[0]);
        CV_Assert(frange.end > 0 && frange.end <= vid.size[0]);
    }
    if (rrange != cv::Range::all()) {
        CV_Assert(rrange.start >= 0 && rrange.start < vid.size[1]);
        CV_Assert(rrange.end > 0 && rrange.end <= vid.size[1]);
    }
    if (crange != cv::Range::all()) {
        CV_Assert(crange.start >= 0 && crange.start < vid.size[2]);
        CV_Assert(crange.end > 0 && crange.end <= vid.size[2]);
    }
    const cv::Range ranges[3] = {frange, rrange, crange};
    // Indexing with three ranges returns a view that shares the volume's data and its reference
    // count.
    return vid(ranges);
}

cv::Mat MatVid::subvid(const cv::Mat& vid, int fmin, int fmax, int rmin, int rmax, int cmin,
                       int cmax) {
    return subvid(vid, cv::Range(fmin, fmax), cv::Range(rmin, rmax), cv::Range(cmin, cmax));
}

cv::Mat MatVid::vectorize(const cv::Mat& vid, bool flag_col) {
    CV_Assert(vid.dims == 3);
    if (!flag_col) DT_RAISE("not implemented");
    const int frames = vid.size[0], rows = vid.size[1], cols = vid.size[2];
    // Frame f becomes column f: its first element is at out.data + f*out.step[1], and each
    // following element is out.step[0] bytes further, one row down.
    cv::Mat out(rows * cols, frames, vid.type());
    for (int f = 0; f < frames; ++f)
        copyFrameColumn(vid.data + f * vid.step[0], vid.step[1], out.data + f * out.step[1],
                        out.step[0], rows, cols, vid.elemSize(), true);
    return out;
}

cv::Mat MatVid::unvectorize(const cv::Mat& m, int rows, int cols) {
    CV_Assert(rows*cols == m.rows);
    // create leaves the memory uninitialised, and the copies below fill it, since each frame
    // writes all rows*cols elements of its column.
    cv::Mat vid = create(m.cols, rows, cols, m.type());
    for (int f = 0; f < m.cols; ++f)
        copyFrameColumn(vid.data + f * vid.step[0], vid.step[1], m.data + f * m.step[1],
                        m.step[0], rows, cols, m.elemSize(), false);
    return vid;
}

cv::Mat MatVid::vectorize1(const cv::Mat& m, bool flag_col) {
    CV_Assert(m.dims == 2);
    if (!flag_col) DT_RAISE("not implemented");
    cv::Mat out(m.rows * m.cols, 1, m.type());
    copyFrameColumn(m.data, m.step[0], out.data, out.step[0], m.rows, m.cols, m.elemSize(),
                    true);
    return out;
}

cv::Mat MatVid::unvectorize1(const cv::Mat& v, int rows, int cols) {
    CV_Assert(v.cols == 1);
    CV_Assert(v.rows == rows*cols);
    cv::Mat out(rows, cols, v.type());
    copyFrameColumn(out.data, out.step[0], v.data, v.step[0], rows, cols, v.elemSize(), false);
    return out;
}

void MatVid::reduce(const cv::Mat& vid, cv::Mat& out, int reduceOp) {
    // Negative options count as unknown ones.
    const bool known = static_cast<unsigned>(reduceOp) <= 1u;
    if (known) {
        out.create(vid.size[1], vid.size[2], CV_64F);
        out.setTo(0.0);
    } else {
        out.create(vid.size[1], vid.size[2], vid.type());
    }
    cv::Mat converted;
    for (int z = 0; z < vid.size[0]; ++z) {
        if (!known) DT_RAISE("bad option, or unimplemented!");
        cv::Mat fr = frame(vid, z);
        // A frame of another type is converted to CV_64F in one reused buffer, so cv::add sees
        // operands of the same type.
        if (fr.type() != out.type()) {
            fr.convertTo(converted, out.type(), 1.0, 0.0);
            fr = converted;
        }
        cv::add(out, fr, out);
    }
    // For the mean, the sum is scaled by 1/frames; e.g. 4 frames of value 2 sum to 8, and 8 * 0.25
    // gives 2.
    if (reduceOp == 1) out.convertTo(out, out.type(), 1.0 / vid.size[0]);
}

cv::Mat MatVid::repeat(const cv::Mat& img, int nf) {
    CV_Assert(nf>0);
    cv::Mat vid = create(nf, img.rows, img.cols, img.type());
    for (int f = 0; f < nf; ++f) {
        cv::Mat fr = frame(vid, f);
        // img has exactly the size and type of fr, so copyTo writes through the header into the
        // volume instead of reallocating.
        img.copyTo(fr);
    }
    return vid;
}

double MatVid::norm2(const cv::Mat& vid) {
    CV_Assert(vid.dims == 3);
    CV_Assert(vid.type() == OPT_MAT_TYPE);
    double sum = 0.0;
    for (int f = 0; f < vid.size[0]; ++f) {
        for (int y = 0; y < vid.size[1]; ++y) {
            // Each row is reached through its step offset, so padded rows are skipped over; the
            // elements within a row are read as contiguous doubles.
            const double* row = reinterpret_cast<const double*>(vid.data + f * vid.step[0] +
                                                                y * vid.step[1]);
            for (int x = 0; x < vid.size[2]; ++x) sum += row[x] * row[x];
        }
    }
    return sum;
}

void MatVid::dump_matlab(const cv::Mat& vid, std::ostream& output) {
    output << "cat(3, ";
    for (int f = 0; f < vid.size[0]; ++f) {
        // A ", " goes before every frame but the first, giving cat(3, A, B, ...);.
        if (f > 0) output << ", ";
        output << frame(vid, f);
    }
    output << ");" << std::endl;
}
