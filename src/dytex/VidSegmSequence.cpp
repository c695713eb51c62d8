// Segmentation of a sequence of videos with context frames, written as label images.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include <opencv2/imgcodecs.hpp>

#include "dytex/VidSegm.h"
#include "platInd/platInd.h"
#include "utils/atomicFile.h"
#include "utils/raise.h"
#include "video/MatVid.h"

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

// Copies of frames [from, to) of a video.
cv::Mat frameRange(const cv::Mat& vid, int from, int to) {
    if (from == to)
        return cv::Mat();
    return MatVid::subvid(vid, cv::Range(from, to), cv::Range::all(), cv::Range::all()).clone();
}

int frameCount(const cv::Mat& vid) { return vid.empty() ? 0 : vid.size[0]; }

// Grey level of each label in the written images: labels 1 and 2 as 127 and 255; with three
// or more labels, label k as round(255 k / K), so that no label looks like 0 (no label).
cv::Mat labelGreyLevels(int K) {
    cv::Mat lut(1, 256, CV_8UC1, cv::Scalar(0));
    if (K <= 2) {
        lut.at<uchar>(1) = 127;
        lut.at<uchar>(2) = 255;
    } else {
        for (int k = 1; k <= K; k++)
            lut.at<uchar>(k) = static_cast<uchar>(std::lround(255.0 * k / K));
    }
    return lut;
}

}  // namespace

void VidSegm::segmentVideoSequence(std::vector<std::string> paths, int stepxy, int stepz, int filtxy, int filtz,
                                   std::string vidPath2) {
    // Consecutive temporal windows overlap by winz - stepz frames; a video borrows that many
    // from each neighbour. A step equal to the window needs no context.
    const int c = std::max(0, popt.win.z - stepz);
    const int last = static_cast<int>(paths.size()) - 1;
    const cv::Mat greyLevels = labelGreyLevels(K);
    VideoShape shape{0, 0, 0};

    for (int i = 0; i <= last; i++) {
        std::cout << "Segmenting: " << paths[i] << std::endl;

        cv::Mat preFrames, postFrames, vid;
        if (i == 0) {
            vid = MatVid::loaddat(paths[0], "t");
            CV_Assert(vid.dims == 3);
            shape = VideoShape{vid.size[1], vid.size[2], vid.type()};
            if (last > 0)
                postFrames = frameRange(loadSequenceVideo(paths[1], shape), 0, c);
            std::cout << "PostFrames :" << frameCount(postFrames) << std::endl;
            std::cout << "Vid1-Frames" << vid.size[0] << std::endl;
        } else {
            {
                const cv::Mat prev = loadSequenceVideo(paths[i - 1], shape);
                std::cout << "Vid1-Frames" << prev.size[0] << std::endl;
                preFrames = frameRange(prev, prev.size[0] - c, prev.size[0]);
                std::cout << "Pre-Frames" << frameCount(preFrames) << std::endl;
            }
            if (i < last) {
                const cv::Mat next = loadSequenceVideo(paths[i + 1], shape);
                std::cout << "Vid3-Frames" << next.size[0] << std::endl;
                postFrames = frameRange(next, 0, c);
                std::cout << "Post-Frames" << frameCount(postFrames) << std::endl;
            }
            vid = loadSequenceVideo(paths[i], shape);
            std::cout << "Vid2-Frames" << vid.size[0] << std::endl;
        }
        const int ownFrames = vid.size[0];

        // Context before, the video, context after; a video without context is used as it is.
        cv::Mat newVid = vid;
        if (!preFrames.empty() || !postFrames.empty()) {
            newVid = MatVid::create(frameCount(preFrames) + ownFrames + frameCount(postFrames), shape.rows,
                                    shape.cols, shape.type);
            int at = 0;
            for (const cv::Mat* part : {&preFrames, &vid, &postFrames})
                for (int f = 0; f < frameCount(*part); f++)
                    MatVid::frame(*part, f).copyTo(MatVid::frame(newVid, at++));
        }
        std::cout << "neVid-Frames" << newVid.size[0] << std::endl;
        vid.release();

        // Only the labels are written: the colour overlay is not made.
        cv::Mat segMask2;
        labelVideo(newVid, stepxy, stepz, filtxy, filtz, segMask2);
        newVid.release();

        const std::string folder = vidPath2 + std::to_string(i) + "_segm";
        PlatInd::makedir(folder);
        const std::string prefix = folder + "/vid" + std::to_string(i) + "_segm_";
        // One image per frame of the video itself, its context left out. A volume that held
        // a single temporal window comes back as one 2-D image standing for all its frames.
        const int first = frameCount(preFrames);
        for (int m = 0; m < ownFrames; m++) {
            const cv::Mat labels = segMask2.dims == 2 ? segMask2 : MatVid::frame(segMask2, first + m);
            char number[16];
            std::snprintf(number, sizeof(number), "%03d", m);
            const std::string file = prefix + number + ".png";
            cv::Mat grey;
            cv::LUT(labels, greyLevels, grey);
            // Encoded here and written with every step checked: imwrite reports success
            // when a full disk leaves the file empty.
            std::vector<uchar> png;
            if (!cv::imencode(".png", grey, png)) DT_RAISE("could not encode label image " + file);
            writeFileAtomically(file, std::string(png.begin(), png.end()));
        }
    }
}
