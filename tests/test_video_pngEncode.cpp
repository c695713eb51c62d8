#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "support/CvErrorCheck.h"
#include "video/pngEncode.h"

namespace {

cv::Mat randomBytes(int rows, int cols, uint64 seed) {
    cv::Mat m(rows, cols, CV_8U);
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A label image as the segmenter writes them: regions of 0, 127 and 255.
cv::Mat labelImage(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8U, cv::Scalar(0));
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            if (x * x + y * y < rows * cols / 3) m.at<uchar>(y, x) = 127;
            if (x > 2 * cols / 3 && y % 50 < 30) m.at<uchar>(y, x) = 255;
        }
    return m;
}

struct PngSource {
    const std::vector<uchar>* bytes;
    size_t at;
};

void readFromSource(png_structp reader, png_bytep data, png_size_t size) {
    PngSource& s = *static_cast<PngSource*>(png_get_io_ptr(reader));
    if (s.at + size > s.bytes->size()) png_error(reader, "truncated");
    std::memcpy(data, s.bytes->data() + s.at, size);
    s.at += size;
}

// Reads an 8-bit grey PNG image into `image`; false when libpng refuses it. Everything with
// a destructor lives outside this function's setjmp span.
bool readGreyPng(PngSource* source, cv::Mat* image) {
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(reader);
    if (setjmp(png_jmpbuf(reader))) {
        png_destroy_read_struct(&reader, &info, nullptr);
        return false;
    }
    png_set_user_limits(reader, 0x7fffffff, 0x7fffffff);
    png_set_read_fn(reader, source, readFromSource);
    png_read_info(reader, info);
    if (png_get_color_type(reader, info) != PNG_COLOR_TYPE_GRAY || png_get_bit_depth(reader, info) != 8)
        png_error(reader, "not 8-bit grey");
    const int rows = static_cast<int>(png_get_image_height(reader, info));
    image->create(rows, static_cast<int>(png_get_image_width(reader, info)), CV_8U);
    for (int y = 0; y < image->rows; y++) png_read_row(reader, image->ptr<png_byte>(y), nullptr);
    png_read_end(reader, nullptr);
    png_destroy_read_struct(&reader, &info, nullptr);
    return true;
}

// `png` decoded by libpng with its size limits at what the format allows (2^31 - 1 pixels
// each way); empty when libpng refuses it.
cv::Mat decodeGreyPng(const std::vector<uchar>& png) {
    PngSource source{&png, 0};
    cv::Mat image;
    if (!readGreyPng(&source, &image)) return cv::Mat();
    return image;
}

}  // namespace

// The images must be the bytes OpenCV's codec writes: the label images of earlier runs are
// compared file by file.
TEST(GreyPng, SameBytesAsOpenCvsEncoder) {
    const cv::Mat wide = randomBytes(40, 90, 3);
    const struct {
        const char* name;
        cv::Mat image;
    } cases[] = {
        {"1 x 1", cv::Mat(1, 1, CV_8U, cv::Scalar(200))},
        {"one row of odd width", randomBytes(1, 5001, 1)},
        {"one column", randomBytes(3001, 1, 2)},
        {"odd sizes", randomBytes(37, 53, 4)},
        {"all zero", cv::Mat(64, 48, CV_8U, cv::Scalar(0))},
        {"labels 0, 127, 255 of a frame", labelImage(576, 768)},
        {"random bytes of a frame", randomBytes(576, 768, 5)},
        {"region of a wider image (rows not contiguous)", wide(cv::Rect(7, 5, 61, 29))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uchar> expected, png(10, 1);  // old contents are replaced
        ASSERT_TRUE(cv::imencode(".png", c.image, expected));
        encodeGreyPng(c.image, png);
        EXPECT_TRUE(png == expected) << png.size() << " bytes against " << expected.size();
        const cv::Mat decoded = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(decoded.type(), CV_8UC1);
        EXPECT_EQ(cv::norm(decoded, c.image, cv::NORM_INF), 0.0);
    }
}

TEST(GreyPng, OtherImagesAreRefusedByType) {
    const struct {
        const char* name;
        cv::Mat image;
        const char* type;
    } cases[] = {
        {"16-bit", cv::Mat(2, 2, CV_16U, cv::Scalar(1)), "CV_16UC1"},
        {"colour", cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)), "CV_8UC3"},
        {"empty", cv::Mat(0, 0, CV_8U), "CV_8UC1"},
    };
    for (const auto& c : cases) {
        std::vector<uchar> png;
        EXPECT_CV_ERROR(encodeGreyPng(c.image, png), -1,
                        dttest::containing("cannot encode a PNG image of type ", c.type,
                                           "only non-empty 8-bit one-channel images"))
            << c.name;
    }
}

// libpng refuses by default images wider or taller than 1,000,000 pixels; the format does
// not, and a video of such frames is segmented like any other.
TEST(GreyPng, FramesBeyondAMillionPixelsAcrossAreWritten) {
    const struct {
        const char* name;
        int rows, cols;
    } cases[] = {
        {"1 x 1,000,001", 1, 1000001},
        {"1,000,001 x 1", 1000001, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat labels(c.rows, c.cols, CV_8U);
        const uchar grey[3] = {0, 127, 255};
        for (int i = 0; i < c.rows * c.cols; i++) labels.data[i] = grey[i % 3];
        std::vector<uchar> png;
        encodeGreyPng(labels, png);
        const cv::Mat decoded = decodeGreyPng(png);
        ASSERT_EQ(decoded.rows, c.rows);
        ASSERT_EQ(decoded.cols, c.cols);
        EXPECT_EQ(cv::norm(decoded, labels, cv::NORM_INF), 0.0);
    }
}
