#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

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
