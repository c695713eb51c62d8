// Segmentation of a sequence of videos with context frames, written as label images.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dytex/VidSegm.h"
#include "platInd/platInd.h"
#include "utils/atomicFile.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"
#include "video/pngEncode.h"

namespace {

// Frame size and element type every video of a sequence must share.
struct VideoShape {
    int rows, cols, type;
};

// Loads a video and checks it against the shape of the first one: the context frames of
// neighbours are copied into a volume shaped after the current video.
cv::Mat loadSequenceVideo(const std::string& path, const VideoShape& shape) {
    cv::Mat vid = MatVid::loaddat(path, "t");
    if (vid.dims != 3 || vid.size[1] != shape.rows || vid.size[2] != shape.cols || vid.type() != shape.type)
        DT_RAISE("video " + path + " differs from the first video of the sequence in frame size or type");
    return vid;
}

// The shape of the video stored at `path`, read from its descriptor alone (the video is
// loaded later, in its own unit); none when the descriptor does not give it, in which case
// loading the video fails with the reason.
bool readVideoShape(const std::string& path, VideoShape& shape) {
    const DatDescriptor d = MatVid::loaddatinfo(path, 0);
    const auto isCount = [](double v, double limit) { return v >= 1 && v <= limit && v == std::floor(v); };
    const double maxInt = std::numeric_limits<int>::max();
    if (d.dimensions.size() < 2 || !isCount(d.dimensions[0], maxInt) || !isCount(d.dimensions[1], maxInt) ||
        !isCount(d.channels, CV_CN_MAX))
        return false;
    shape = VideoShape{static_cast<int>(d.dimensions[0]), static_cast<int>(d.dimensions[1]),
                       CV_MAKETYPE(d.data_type == "unsigned_1" ? CV_8U : CV_64F, static_cast<int>(d.channels))};
    return true;
}

// Copies of frames [from, to) of a video.
cv::Mat frameRange(const cv::Mat& vid, int from, int to) {
    if (from == to)
        return cv::Mat();
    return MatVid::subvid(vid, cv::Range(from, to), cv::Range::all(), cv::Range::all()).clone();
}

int frameCount(const cv::Mat& vid) { return vid.empty() ? 0 : vid.size[0]; }

// Volume `which` of the calling thread: 0 a video with context frames, 1 its labels.
cv::Mat& threadVolume(int which) {
    thread_local cv::Mat volumes[2];
    return volumes[which];
}

// Label images encoded together by one block of a video's frames.
constexpr int kImagesPerBlock = 8;

// Videos segmented by one batch of parallel units.
constexpr int kVideosPerBatch = 64;

// The label image of frame m of video i: vidPath2 + i + "_segm/vid" + i + "_segm_" + m (at
// least three digits) + ".png".
std::string imageFile(int i, int m) {
    char number[16];
    std::snprintf(number, sizeof(number), "%03d", m);
    return "vid" + std::to_string(i) + "_segm_" + number + ".png";
}

std::string imageName(const std::string& vidPath2, int i, int m) {
    return vidPath2 + std::to_string(i) + "_segm/" + imageFile(i, m);
}

// Grey level of each label in the written images: label 1 as 127, label 2 as 255, every other
// label as 0 like unlabelled pixels (scripts that read the images rely on these two values).
cv::Mat labelGreyLevels() {
    cv::Mat lut(1, 256, CV_8UC1, cv::Scalar(0));
    lut.at<uchar>(1) = 127;
    lut.at<uchar>(2) = 255;
    return lut;
}

}  // namespace

void VidSegm::segmentVideoSequence(std::vector<std::string> paths, int stepxy, int stepz, int filtxy, int filtz,
                                   std::string vidPath2) {
    segmentVideoSequence(
        static_cast<int>(paths.size()), [&paths](int i) { return paths[i]; }, stepxy, stepz, filtxy, filtz, vidPath2);
}

void VidSegm::segmentVideoSequence(int count, const std::function<std::string(int)>& pathOf, int stepxy, int stepz,
                                   int filtxy, int filtz, const std::string& vidPath2) {
    segmentVideoSequence(count, pathOf, stepxy, stepz, filtxy, filtz, SegmOutput{WriteFolder(vidPath2), {}});
}

void VidSegm::segmentVideoSequence(int count, const std::function<std::string(int)>& pathOf, int stepxy, int stepz,
                                   int filtxy, int filtz, const SegmOutput& out) {
    const std::string vidPath2 = out.folder.shown("");
    // Consecutive temporal windows overlap by winz - stepz frames; a video borrows that many
    // from each neighbour. A step equal to the window needs no context.
    const int c = std::max(0, popt.win.z - stepz);
    const int last = count - 1;
    if (last < 0)
        return;
    const cv::Mat greyLevels = labelGreyLevels();
    // Every video is checked against the first one's frames. When they are not known, the
    // first video fails to load, and a serial run stops there.
    VideoShape shape{-1, -1, -1};
    const std::string firstPath = pathOf(0);
    const bool firstReadable = readVideoShape(firstPath, shape);
    // The working members are those of the last video afterwards; the segmenter that each
    // video copies starts without the earlier ones.
    allclasses.clear();
    locall.clear();
    locall_mask.clear();

    // The videos are parallel units, each with a segmenter of its own (its working members
    // describe its own volume) and its label images encoded in memory; the images are
    // written in video order by the finishes, so that a failed write stops the run where a
    // serial run stops. The last video's segmenter becomes this one, as if it had run here.
    // The units run in batches of a fixed number of videos, one batch after another, so that
    // what is held for them stays the same however many videos there are.
    std::vector<std::vector<std::vector<uchar>>> images(static_cast<size_t>(std::min(count, kVideosPerBatch)));
    int batchStart = 0;
    std::unique_ptr<VidSegm> lastSegmenter;
    const auto segment = [&](int i) {
        const std::string path = pathOf(i);
        progress() << "Segmenting: " << path << std::endl;

        cv::Mat preFrames, postFrames, vid;
        if (i == 0) {
            vid = firstReadable ? loadSequenceVideo(path, shape) : MatVid::loaddat(path, "t");
            CV_Assert(vid.dims == 3);
            if (last > 0)
                postFrames = frameRange(loadSequenceVideo(pathOf(1), shape), 0, c);
            progress() << "PostFrames :" << frameCount(postFrames) << std::endl;
            progress() << "Vid1-Frames" << vid.size[0] << std::endl;
        } else {
            {
                const cv::Mat prev = loadSequenceVideo(pathOf(i - 1), shape);
                progress() << "Vid1-Frames" << prev.size[0] << std::endl;
                preFrames = frameRange(prev, prev.size[0] - c, prev.size[0]);
                progress() << "Pre-Frames" << frameCount(preFrames) << std::endl;
            }
            if (i < last) {
                const cv::Mat next = loadSequenceVideo(pathOf(i + 1), shape);
                progress() << "Vid3-Frames" << next.size[0] << std::endl;
                postFrames = frameRange(next, 0, c);
                progress() << "Post-Frames" << frameCount(postFrames) << std::endl;
            }
            vid = loadSequenceVideo(path, shape);
            progress() << "Vid2-Frames" << vid.size[0] << std::endl;
        }
        const int ownFrames = vid.size[0];

        // Context before, the video, context after; a video without context is used as it is.
        // The volume with context and the label volume are the thread's, kept for its next
        // video: pages written once, not freed and touched anew for every video.
        cv::Mat& withContext = threadVolume(0);
        cv::Mat newVid = vid;
        if (!preFrames.empty() || !postFrames.empty()) {
            const int sizes[3] = {frameCount(preFrames) + ownFrames + frameCount(postFrames), shape.rows, shape.cols};
            withContext.create(3, sizes, shape.type);
            newVid = withContext;
            int at = 0;
            for (const cv::Mat* part : {&preFrames, &vid, &postFrames})
                for (int f = 0; f < frameCount(*part); f++)
                    MatVid::frame(*part, f).copyTo(MatVid::frame(newVid, at++));
        }
        progress() << "neVid-Frames" << newVid.size[0] << std::endl;
        vid.release();

        // Only the labels are written: the colour overlay is not made, nothing would read it.
        // Its colour tables are filled all the same, by the first video, so that their line
        // comes where the overlay of the first segmentation would print it.
        auto segmenter = std::make_unique<VidSegm>(*this);
        cv::Mat& segMask2 = threadVolume(1);
        segmenter->labelVideo(newVid, stepxy, stepz, filtxy, filtz, segMask2, i == 0);
        newVid.release();

        // One image per frame of the video itself, its context left out; a volume that held a
        // single temporal window comes back as one 2-D label image, written once as number 000.
        // Encoded here (checked: imwrite reports success when a full disk leaves the file
        // empty), the frames in parallel blocks.
        const int from = frameCount(preFrames);
        const int imageCount = segMask2.dims == 2 ? 1 : ownFrames;
        std::vector<std::vector<uchar>>& png = images[i - batchStart];
        png.resize(imageCount);
        forEachBlock(imageCount, kImagesPerBlock, [&](int m0, int m1) {
            cv::Mat grey;
            for (int m = m0; m < m1; m++) {
                const cv::Mat labels = segMask2.dims == 2 ? segMask2 : MatVid::frame(segMask2, from + m);
                cv::LUT(labels, greyLevels, grey);
                try {
                    encodeGreyPng(grey, png[m]);
                } catch (const cv::Exception& e) {
                    raiseAgain(e, "could not encode label image " + imageName(vidPath2, i, m) + ": " + e.err);
                }
            }
        });
        if (i == last)
            lastSegmenter = std::move(segmenter);
    };
    const auto write = [&](int i) {
        if (out.beforeWriting) out.beforeWriting();
        const WriteFolder folder = subfolder(out.folder, std::to_string(i) + "_segm");
        std::vector<std::vector<uchar>>& png = images[i - batchStart];
        for (size_t m = 0; m < png.size(); m++) {
            // Temporary names of this process only: another run writing the same folder must
            // not take over a half-written image.
            writeFileAtomically(folder, imageFile(i, static_cast<int>(m)), std::string(png[m].begin(), png[m].end()),
                                TemporaryName::perProcess);
            std::vector<uchar>().swap(png[m]);
        }
        if (i == last)
            *this = std::move(*lastSegmenter);
    };
    for (int batch = 0; batch <= last / kVideosPerBatch; batch++) {
        batchStart = batch * kVideosPerBatch;
        const int size = std::min(kVideosPerBatch, count - batchStart);
        runUnitsWithOrderedFinish(
            size, [&](int k) { segment(batchStart + k); }, [&](int k) { write(batchStart + k); });
    }
}
