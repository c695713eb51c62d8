#include "video/pngEncode.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "utils/raise.h"

namespace {

// What libpng's callbacks need: the output, and the text of an error to raise once libpng has
// returned control (an exception must not unwind through libpng's C frames).
struct PngSink {
    std::vector<uchar>* out;
    char error[200];
};

PngSink& sinkOf(png_structp png) { return *static_cast<PngSink*>(png_get_error_ptr(png)); }

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    PngSink& sink = sinkOf(png);
    std::strncpy(sink.error, message, sizeof sink.error - 1);
    sink.error[sizeof sink.error - 1] = '\0';
    png_longjmp(png, 1);
}

void onPngWrite(png_structp png, png_bytep data, png_size_t size) {
    bool grown = true;
    try {
        std::vector<uchar>& out = *sinkOf(png).out;
        out.insert(out.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown) png_error(png, "out of memory for the encoded image");
}

void onPngFlush(png_structp) {}

}  // namespace

void encodeGreyPng(const cv::Mat& grey, std::vector<uchar>& png) {
    if (grey.type() != CV_8UC1 || grey.dims != 2 || grey.empty())
        DT_RAISE("cannot encode a PNG image of type " + cv::typeToString(grey.type()) + " and size " +
                 std::to_string(grey.rows) + " x " + std::to_string(grey.cols) +
                 ": only non-empty 8-bit one-channel images are encoded");
    png.clear();
    PngSink sink{&png, {}};
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onPngError, nullptr);
    if (!writer) DT_RAISE("cannot encode a PNG image: libpng could not start a writer");
    png_infop info = png_create_info_struct(writer);
    // Everything with a destructor lives outside this function's setjmp span: a libpng error
    // jumps back here and leaves through the raise below.
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        png.clear();
        DT_RAISE(std::string("cannot encode a PNG image: ") + sink.error);
    }
    if (!info) png_error(writer, "no memory for the image header");
    png_set_write_fn(writer, &sink, onPngWrite, onPngFlush);
    // libpng refuses by default images wider or taller than 1,000,000 pixels; the format
    // allows 2^31 - 1 either way, and such frames are segmented like any other.
    png_set_user_limits(writer, 0x7fffffff, 0x7fffffff);
    // cv::imencode's defaults: level 1, run-length matches only, and the "sub" filter on every
    // row; together they give its bytes exactly.
    png_set_compression_level(writer, 1);
    png_set_compression_strategy(writer, Z_RLE);
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(grey.cols), static_cast<png_uint_32>(grey.rows), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    for (int y = 0; y < grey.rows; y++) png_write_row(writer, grey.ptr<png_byte>(y));
    png_write_end(writer, info);
    png_destroy_write_struct(&writer, &info);
}
