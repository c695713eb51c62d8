/*
 * Tints grey images or videos by a label mask for display, and tiles images into a montage. Each
 * of twelve colours scales a grey level's red, green and blue by fixed factors, held as 256-entry
 * lookup tables built once under a lock before any tinting. colorMask gives each label present a
 * colour, looks up each pixel's blue, green and red from its grey level, and may whiten outlines
 * from mask2Border around every label's region. imgmontage stands apart and places images on a
 * grid of equal cells.
 */
#include "video/vidutils.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iostream>
#include <mutex>

#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

// Red, green and blue factors per colour; entries 0 and 11 leave the grey level unchanged.
const double g_rgbtable[12][3] = {
    {1, 1, 1},     {1, 0.7, 0.7}, {0.7, 1, 0.7}, {0.7, 0.7, 1}, {1, 1, 0}, {1, 0, 1},
    {0, 1, 1},     {1, 0, 0},     {0, 1, 0},     {0, 0, 1},     {0.5, 1, 1}, {1, 1, 1},
};

// Indexed [colour][red, green, blue]; empty until fillColorTables builds them, which is how it
// tells they are ready.
cv::Mat g_mask_lut[12][3];

namespace {

void buildTables() {
    progress() << "\n** building RGB tables **\n";
    for (int i = 0; i < 12; ++i)
        for (int c = 0; c < 3; ++c) {
            cv::Mat& lut = g_mask_lut[i][c];
            lut.create(1, 256, CV_8U);
            // Integer part, not rounding: 90 * 0.7 gives 62.
            for (int k = 0; k < 256; ++k)
                lut.at<uchar>(0, k) = static_cast<uchar>(static_cast<int>(k * g_rgbtable[i][c]));
        }
}

// The blue, green and red tables of each label's colour.
struct LabelTables {
    const uchar* bgr[256][3];
};

// Channel c reads table 2 - c, so index 0 is blue, matching OpenCV's BGR order.
LabelTables labelTables(const int* colourIndex) {
    LabelTables t;
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < 3; ++c) t.bgr[v][c] = g_mask_lut[colourIndex[v]][2 - c].data;
    return t;
}

// Tints one frame: out (8UC3, BGR) from grey g and the tables of each pixel's label.
void tintFrame(const cv::Mat& grey, const cv::Mat& mask, const LabelTables& tables, cv::Mat& out) {
    // grey and mask must share a size and out must already be 8UC3 of that size.
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* g = grey.ptr(y);
        const uchar* m = mask.ptr(y);
        uchar* o = out.ptr(y);
        for (int x = 0; x < grey.cols; ++x) {
            const uchar* const* lut = tables.bgr[m[x]];
            o[3 * x + 0] = lut[0][g[x]];
            o[3 * x + 1] = lut[1][g[x]];
            o[3 * x + 2] = lut[2][g[x]];
        }
    }
}

// Outline pixels of `outline` become white in the BGR frame.
void drawOutline(const cv::Mat& outline, cv::Mat& out) {
    for (int y = 0; y < out.rows; ++y) {
        const uchar* b = outline.ptr(y);
        uchar* o = out.ptr(y);
        for (int x = 0; x < out.cols; ++x)
            for (int c = 0; c < 3; ++c) o[3 * x + c] |= b[x];
    }
}

}  // namespace

void fillColorTables() {
    // Segmentations beside each other may colour at the same time.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // Every table is written before the lock is released, so a caller finding [0][0] filled finds
    // all of them filled.
    if (g_mask_lut[0][0].empty()) buildTables();
}

void colorMask(const cv::Mat& img, const cv::Mat& mask, cv::Mat& oimg, int border) {
    if (img.channels() > 1) DT_RAISE("too many channels");
    if (mask.type() != CV_8UC1) DT_RAISE("mask not 8-bit");
    // The grey levels index 256-entry tables.
    CV_Assert(img.depth() == CV_8U);
    if (img.dims == 2 && mask.dims == 2) {
        CV_Assert(img.rows == mask.rows);
        CV_Assert(img.cols == mask.cols);
    } else if (img.dims == 3 && mask.dims == 2) {
        CV_Assert(img.size[1] == mask.rows);
        CV_Assert(img.size[2] == mask.cols);
    } else if (img.dims == 3 && mask.dims == 3) {
        CV_Assert(img.size[0] == mask.size[0]);
        CV_Assert(img.size[1] == mask.size[1]);
        CV_Assert(img.size[2] == mask.size[2]);
    } else {
        DT_RAISE("Bad inputs");
    }
    fillColorTables();

    // Occurring labels, and 0 always, get the colour indices 0, 1, 2, ... in value order.
    unsigned char flags[256] = {0};
    const int frames = mask.dims == 3 ? mask.size[0] : 1;
    for (int f = 0; f < frames; ++f) {
        const cv::Mat m = mask.dims == 3 ? MatVid::frame(mask, f) : mask;
        for (int y = 0; y < m.rows; ++y)
            for (int x = 0; x < m.cols; ++x) flags[m.ptr(y)[x]] = 1;
    }
    flags[0] = 1;
    int colourIndex[256];
    // Example: labels {0, 3, 7} give 3 index 1 and 7 index 2, so grey 90 under label 3 becomes B
    // 62, G 62, R 90; a thirteenth label present wraps to colour 0, untinted.
    for (int v = 0, counter = 0; v < 256; ++v) colourIndex[v] = flags[v] ? counter++ % 12 : 0;
    const LabelTables tables = labelTables(colourIndex);

    cv::Mat outline;
    // A 2-D mask's outline is computed once and reused for every frame of a 3-D image; a 3-D mask
    // gets one outline per frame below.
    if (border > 0 && mask.dims == 2) outline = mask2Border(mask, border, flags);
    if (img.dims == 2) {
        oimg.create(img.rows, img.cols, CV_8UC3);
        tintFrame(img, mask, tables, oimg);
        if (border > 0) drawOutline(outline, oimg);
        return;
    }
    oimg.create(3, img.size.p, CV_8UC3);
    for (int f = 0; f < img.size[0]; ++f) {
        const cv::Mat m = mask.dims == 3 ? MatVid::frame(mask, f) : mask;
        cv::Mat out = MatVid::frame(oimg, f);
        tintFrame(MatVid::frame(img, f), m, tables, out);
        if (border > 0) drawOutline(mask.dims == 3 ? mask2Border(m, border, flags) : outline, out);
    }
}

cv::Mat mask2Border(const cv::Mat& mask, int border, unsigned char* mask_flag) {
    CV_Assert(border>0);
    // Border 1 uses a 2 x 2 element, wider borders an ellipse 2 * border + 1 across.
    const cv::Mat element =
        border == 1 ? cv::Mat::ones(2, 2, CV_8U)
                    : cv::getStructuringElement(cv::MORPH_ELLIPSE,
                                                cv::Size(2 * border + 1, 2 * border + 1));
    if (mask_flag == nullptr) DT_RAISE("should provide mask_values");
    cv::Mat result = cv::Mat::zeros(mask.rows, mask.cols, CV_8U);
    cv::Mat region, dilated;
    for (int c = 0; c < 256; ++c) {
        if (!mask_flag[c]) continue;
        cv::compare(mask, cv::Scalar(c), region, cv::CMP_EQ);
        cv::dilate(region, dilated, element);
        // The xor keeps only pixels the dilation added, a band outside each label's region;
        // flagged labels absent from the mask add nothing.
        cv::bitwise_xor(dilated, region, dilated);
        cv::bitwise_or(result, dilated, result);
    }
    return result;
}

cv::Mat imgmontage(const std::vector<cv::Mat>& imgs, int sizex, int spacing,
                   const cv::Scalar& fill, int border) {
    CV_Assert(sizex > 0);
    const int n = static_cast<int>(imgs.size());
    // e.g. 5 images with sizex 2 give sizey 3, the last row holding one image.
    const int sizey = static_cast<int>(std::ceil(double(n) / sizex));
    int rows = 0, cols = 0, mtype = -1;
    for (size_t i = 0; i < imgs.size(); ++i) {
        if (imgs[i].empty()) continue;
        CV_Assert(imgs[i].dims == 2);
        rows = std::max(rows, imgs[i].rows);
        cols = std::max(cols, imgs[i].cols);
        if (mtype < 0) mtype = imgs[i].type();
        CV_Assert(mtype == imgs[i].type());
    }
    if (mtype < 0) return cv::Mat();  // nothing to tile
    // Cells take the largest image's size; rows 10, cols 20, sizey 3, sizex 2, border 1, spacing 2
    // give 30 + 2 + 4 = 36 rows and 40 + 2 + 2 = 44 columns.
    const int montrows = rows * sizey + 2 * border + (sizey - 1) * spacing;
    const int montcols = cols * sizex + 2 * border + (sizex - 1) * spacing;
    std::cout << "montage: (" << sizex << "," << sizey << ") images; "
              << "image dims=(" << rows << "," << cols << "); --> "
              << "(" << montrows << "," << montcols << ");" << std::endl;
    cv::Mat mont(montrows, montcols, mtype, fill);
    for (int i = 0; i < n; ++i) {
        const int ix = i % sizex, iy = i / sizex;
        if (imgs[i].empty()) continue;
        // Each image sits at its cell's top-left corner at its own size; the rest of the cell, and
        // cells of empty images, keep the fill.
        cv::Mat cell = mont(cv::Rect(border + ix * (cols + spacing), border + iy * (rows + spacing),
                                     imgs[i].cols, imgs[i].rows));
        imgs[i].copyTo(cell);
    }
    return mont;
}
