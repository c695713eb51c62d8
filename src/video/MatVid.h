#pragma once
// Video volumes: a video is one three-dimensional cv::Mat of frames x rows x columns.
// MatVid groups the operations on such volumes and their file formats; DatDescriptor is
// the descriptor of the on-disk volume directory.
#include <opencv2/core.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "utils/utils.h"  // OPT_MAT_TYPE

// Only readavi takes a capture; the numerical code that includes this header for create, frame
// and subvid need not see the video I/O module.
namespace cv {
class VideoCapture;
}

// Descriptor of a volume directory: what the text file "descriptor" says about the raw
// file "data" beside it.
class DatDescriptor {
public:
    DatDescriptor();

    std::string data_type;  // "unsigned_1" (8-bit) or anything else (64-bit float)
    std::string byte_order;  // "lsb", or empty when not stated; any other is refused for 8-byte data
    double data_sets;  // frames
    double channels;
    std::vector<double> dimensions;  // rows, columns
    std::string feature;
    std::string history;
};

class MatVid {
public:
    MatVid() = delete;

    // New volume frames x rows x cols of the given type; contents undefined.
    static cv::Mat create(int frames, int rows, int cols, int type);

    // Two-dimensional header over frame f. It holds no reference to the volume's data:
    // it must not outlive that data. Writing through it changes the volume.
    static cv::Mat frame(const cv::Mat& vid, int f);

    // Reference-counted view of half-open frame, row and column ranges; cv::Range::all()
    // takes the whole dimension.
    static cv::Mat subvid(const cv::Mat& vid, const cv::Range& frange, const cv::Range& rrange,
                          const cv::Range& crange);
    static cv::Mat subvid(const cv::Mat& vid, int fmin, int fmax, int rmin, int rmax, int cmin,
                          int cmax);

    // rows*cols x frames matrix, one frame per column, pixels stacked column by column
    // (pixel (y, x) at row x*rows + y). Only flag_col == true is implemented.
    static cv::Mat vectorize(const cv::Mat& vid, bool flag_col);
    // Inverse of vectorize: m.cols frames of rows x cols.
    static cv::Mat unvectorize(const cv::Mat& m, int rows, int cols);
    // One frame to a rows*cols x 1 column in the same order, and back.
    static cv::Mat vectorize1(const cv::Mat& m, bool flag_col);
    static cv::Mat unvectorize1(const cv::Mat& v, int rows, int cols);

    // reduceOp 0: sum of all frames, 1: their mean; out is CV_64F. Single-channel volumes.
    static void reduce(const cv::Mat& vid, cv::Mat& out, int reduceOp);
    // nf copies of the image img stacked into a volume.
    static cv::Mat repeat(const cv::Mat& img, int nf);
    // Sum of the squares of all elements (no square root) of an OPT_MAT_TYPE volume.
    static double norm2(const cv::Mat& vid);
    // The volume as the MATLAB expression cat(3, frame0, frame1, ...);
    static void dump_matlab(const cv::Mat& vid, std::ostream& output);

    // Volume directory: "descriptor" text file plus raw "data" file, frame by frame and
    // within a frame channel plane by channel plane, rows in order. ftype "unsigned_1"
    // stores bytes (rounded and clamped), anything else 8-byte doubles. opt is ignored.
    static int savedat(std::string filename, const cv::Mat& input, std::string ftype,
                       std::string history, std::string opt);
    static void savedatinfo(std::string filename, DatDescriptor desc);
    // opt letters: "d" lists the descriptor, "t" keeps "unsigned_1" data 8-bit. Floating-point
    // data must be finite: the first frame holding NaN or infinity is named in the error.
    static cv::Mat loaddat(std::string filename, std::string opt);
    // The descriptor, or an empty one when there is no descriptor file; a descriptor that is
    // not a regular file (a named pipe would never end the read) raises an error. A key given
    // again is read from its later line ("_dimensions" lines append); a size is the number at
    // the start of its word as strtod reads it, 0 when there is none.
    static DatDescriptor loaddatinfo(std::string filename, int verbose);
    // What loaddat checks before it allocates anything, without reading the data: both files
    // are regular files, the descriptor gives positive whole sizes, and the data file holds
    // every byte they announce, which fit in the memory the process may use. Returns the
    // descriptor; raises an error naming the file otherwise.
    static DatDescriptor checkdat(std::string filename, int verbose = 0);

    // nframes frames of the capture, every fstep-th, as 8-bit grey scaled by `scale`.
    static cv::Mat readavi(cv::VideoCapture& vc, int nframes, int fstep, double scale);
    // Every frame of a video file as a 64-bit float volume, channels kept.
    static cv::Mat loadavi(std::string filename);
    // The volume as a video file at 10 frames per second, frames made 8-bit colour.
    static void saveavi(std::string filename, cv::Mat img);
    // Image files named by a printf pattern with one integer conversion, for the numbers
    // fmin, fmin + fstep, ... up to fmax, as an 8-bit grey volume. flags is ignored.
    static cv::Mat readseq(const std::string& filename, int flags, int fmin, int fmax,
                           int fstep);
    // Tiles volumes into one: sizex cells per row, cells of the largest size, spacing
    // between cells, border around, `fill` where no volume is.
    static cv::Mat montage(const std::vector<cv::Mat>& vids, int sizex, int spacing,
                           const cv::Scalar& fill, int border);
    // Plays the volume in the window "MatVid::show" (64-bit frames shown as
    // alpha * value + beta) at fps frames per second.
    static void show(const cv::Mat& vid, double fps, double alpha, double beta);
    // Plays the volume in the window "window" at fr frames per second.
    static void showvid(cv::Mat vid, int fr);
};
