// Majority-vote label filter of the segmenter: the label volume's shape around the vote.
#include "dytex/VidSegm.h"
#include "video/labelVote.h"

namespace {

// Frames, rows and columns of a 2-D or 3-D label matrix.
cv::Point3i labelShape(const cv::Mat& I) {
    CV_Assert(I.type() == CV_8UC1 && (I.dims == 2 || I.dims == 3));
    return I.dims == 2 ? cv::Point3i(I.cols, I.rows, 1) : cv::Point3i(I.size[2], I.size[1], I.size[0]);
}

}  // namespace

cv::Mat VidSegm::maxvotefilt(cv::Mat I, int sx, int sy, int sz, int numclass) {
    const cv::Point3i shape = labelShape(I);
    const bool flat = I.dims == 2;
    const cv::Mat lab = I.isContinuous() ? I : I.clone();
    cv::Mat out = flat ? cv::Mat(shape.y, shape.x, CV_8UC1) : cv::Mat(3, I.size.p, CV_8UC1);
    voteTiles(lab.ptr<uchar>(), out.ptr<uchar>(), shape.z, shape.y, shape.x, sx, sy, sz, numclass);
    // A 3-D volume of one frame comes back as a 2-D rows x cols matrix, cloned so that it owns its
    // data instead of pointing into out.
    if (shape.z == 1 && !flat)
        return cv::Mat(shape.y, shape.x, CV_8UC1, out.ptr<uchar>()).clone();
    return out;
}

void VidSegm::voteInPlace(cv::Mat& I, int sx, int sy, int sz, int numclass) {
    const cv::Point3i shape = labelShape(I);
    CV_Assert(I.isContinuous());
    voteTiles(I.ptr<uchar>(), I.ptr<uchar>(), shape.z, shape.y, shape.x, sx, sy, sz, numclass);
    if (shape.z == 1 && I.dims == 3) I = cv::Mat(shape.y, shape.x, CV_8UC1, I.ptr<uchar>()).clone();
}

double VidSegm::voteMemory(std::int64_t frames, int rows, int cols, int sx, int sy, int sz) {
    return voteTileMemory(frames, rows, cols, sx, sy, sz);
}
