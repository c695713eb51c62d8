#include "support/PngRead.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace dttest {

namespace {

// The rows of an 8-bit grey PNG into `grey`, false when the file is of another kind or libpng
// fails. Nothing here has a destructor: a libpng error jumps back to the setjmp.
bool readGreyRows(std::FILE* file, cv::Mat& grey) {
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!reader) return false;
    png_infop info = png_create_info_struct(reader);
    if (!info || setjmp(png_jmpbuf(reader))) {
        png_destroy_read_struct(&reader, &info, nullptr);
        return false;
    }
    png_init_io(reader, file);
    png_read_info(reader, info);
    const bool grey8 = png_get_bit_depth(reader, info) == 8 && png_get_color_type(reader, info) == PNG_COLOR_TYPE_GRAY &&
                       !png_get_valid(reader, info, PNG_INFO_tRNS);
    if (grey8) {
        const int passes = png_set_interlace_handling(reader);
        png_read_update_info(reader, info);
        grey.create(static_cast<int>(png_get_image_height(reader, info)),
                    static_cast<int>(png_get_image_width(reader, info)), CV_8UC1);
        for (int pass = 0; pass < passes; pass++)
            for (int y = 0; y < grey.rows; y++) png_read_row(reader, grey.ptr<png_byte>(y), nullptr);
        png_read_end(reader, nullptr);
    }
    png_destroy_read_struct(&reader, &info, nullptr);
    return grey8;
}

}  // namespace

cv::Mat readGreyPng(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return cv::Mat();
    cv::Mat grey;
    const bool read = readGreyRows(file, grey);
    std::fclose(file);
    return read ? grey : cv::Mat();
}

}  // namespace dttest
