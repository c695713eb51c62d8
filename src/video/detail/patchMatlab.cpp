/*
 * Writes MATLAB statements into a stream. writeMatlabGrid clears the struct named s and sets its
 * window, step, offset and x and y start lists. writeMatlabPatch appends one patch to the cell
 * array ipatch and its corner to loc.
 */
#include "video/detail/patchMatlab.h"

#include "video/MatVid.h"

namespace video_detail {

namespace {

void writeTriple(std::ostream& output, const char* s, const char* field, const cv::Point3i& p) {
    output << s << "." << field << " = [" << p.x << ", " << p.y << ", " << p.z << "];\n";
}

}  // namespace

void writeMatlabRange(std::ostream& output, const char* s, const char* field,
                      const std::vector<int>& starts) {
    // The starts print as a column matrix; the quote turns it into a row, and +1 makes the
    // zero-based starts one-based.
    output << s << "." << field << " = " << cv::Mat(starts) << "'+1;\n";
}

void writeMatlabGrid(std::ostream& output, const char* s, const PatchOptions& patopt,
                     const cv::Point3i& coff, const std::vector<int>& allx,
                     const std::vector<int>& ally) {
    output << "clear " << s << ";\n";
    writeTriple(output, s, "winsize", patopt.win);
    writeTriple(output, s, "step", patopt.step);
    writeTriple(output, s, "coff", coff);
    writeMatlabRange(output, s, "xrange", allx);
    writeMatlabRange(output, s, "yrange", ally);
}

void writeMatlabPatch(std::ostream& output, const char* s, const cv::Mat& patch,
                      const cv::Point3i& corner) {
    output << s << ".ipatch{end+1} = ";
    MatVid::dump_matlab(patch, output);
    output << ";\n";
    // The corner is written as row, column, frame (y, x, z), then made one-based.
    output << s << ".loc(end+1,:) = [" << corner.y << "," << corner.x << "," << corner.z
           << "]+1;\n";
}

}  // namespace video_detail
