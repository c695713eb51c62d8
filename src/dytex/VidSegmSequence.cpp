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
#include "dytex/detail/SequenceReader.h"
#include "platInd/platInd.h"
#include "utils/atomicFile.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"
#include "video/pngEncode.h"

namespace {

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
                                   int filtxy, int filtz, const std::string& vidPath2,
                                   const SequenceOptions& options) {
    segmentVideoSequence(count, pathOf, stepxy, stepz, filtxy, filtz, SegmOutput{WriteFolder(vidPath2), {}},
                         options);
}

void VidSegm::segmentVideoSequence(int count, const std::function<std::string(int)>& pathOf, int stepxy, int stepz,
                                   int filtxy, int filtz, const SegmOutput& out, const SequenceOptions& options) {
    if (count <= 0)
        return;
    const int last = count - 1;
    const std::string vidPath2 = out.folder.shown("");
    // Consecutive temporal windows overlap by winz - stepz frames; a video borrows that many
    // from each neighbour. A step equal to the window needs no context.
    const int c = std::max(0, popt.win.z - stepz);
    const cv::Mat greyLevels = labelGreyLevels();
    // The filters of the mixture, built once: every video is scored with them.
    dtm.setupKFB(popt.win.z);
    dytex_detail::SequenceReader reader(count, c, pathOf, options.checkLoaded);
    // The working members are those of the last video afterwards; the segmenter that each
    // video copies starts without the earlier ones.
    allclasses.clear();
    locall.clear();
    locall_mask.clear();

    // The videos are parallel units, each with a segmenter of its own (its working members
    // describe its own volume) and its label images encoded in memory; the images are
    // written in video order by the finishes, so that a failed write stops the run where a
    // serial run stops. The last video's working members become this one's, as if it had run
    // here. The units run in batches, one batch after another, so that what is held for them
    // stays the same however many videos there are; a batch no larger than videosAtOnce holds
    // no more volumes than that.
    const int threads = std::max(1, cv::getNumThreads());
    const int atOnce = options.videosAtOnce > 0 ? options.videosAtOnce : threads;
    const int perBatch = atOnce < threads ? atOnce : kVideosPerBatch;
    std::vector<std::vector<std::vector<uchar>>> images(static_cast<size_t>(std::min(count, perBatch)));
    int batchStart = 0;
    std::unique_ptr<VidSegm> lastSegmenter;
    const auto segment = [&](int i) {
        const std::string path = pathOf(i);
        progress() << "Segmenting: " << path << std::endl;
        // Video i with its context: read when video i - 1 was, or now for the first.
        std::unique_ptr<dytex_detail::ContextVolume> v = reader.take(i);
        if (i == 0) {
            progress() << "PostFrames :" << v->post << std::endl;
            progress() << "Vid1-Frames" << v->own << std::endl;
        } else {
            progress() << "Vid1-Frames" << v->previousFrames << std::endl;
            progress() << "Pre-Frames" << v->pre << std::endl;
            if (i < last) {
                progress() << "Vid3-Frames" << v->nextFrames << std::endl;
                progress() << "Post-Frames" << v->post << std::endl;
            }
            progress() << "Vid2-Frames" << v->own << std::endl;
        }
        progress() << "neVid-Frames" << v->volume.size[0] << std::endl;

        // Only the labels are written: the colour overlay is not made, nothing would read it.
        // Its colour tables are filled all the same, by the first video, so that their line
        // comes where the overlay of the first segmentation would print it. The segmenter
        // scores with this one's mixture and its filters.
        auto segmenter = std::make_unique<VidSegm>(*this);
        segmenter->dtm = DytexMix();
        dytex_detail::nameVideoInMemoryFailure(path, [&] {
            segmenter->labelWith(v->volume, stepxy, stepz, filtxy, filtz, dtm, v->labels, i == 0);
        });
        const cv::Mat& segMask2 = v->labels;

        // One image per frame of the video itself, its context left out; a volume that held a
        // single temporal window comes back as one 2-D label image, written once as number 000.
        // Encoded here (checked: imwrite reports success when a full disk leaves the file
        // empty), the frames in parallel blocks.
        const int from = v->pre;
        const int imageCount = segMask2.dims == 2 ? 1 : v->own;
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
        reader.giveBack(std::move(v));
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
            takeWorkingMembers(std::move(*lastSegmenter));
    };
    // A failed video or image stops the run where a serial run stops: the units waiting to
    // take their videos give up.
    const auto stoppingOnFailure = [&reader](const std::function<void(int)>& work) {
        return [&reader, work](int i) {
            try {
                work(i);
            } catch (...) {
                reader.stop();
                throw;
            }
        };
    };
    for (int batch = 0; batch <= last / perBatch; batch++) {
        batchStart = batch * perBatch;
        const int size = std::min(perBatch, count - batchStart);
        runUnitsWithOrderedFinish(
            size, stoppingOnFailure([&](int k) { segment(batchStart + k); }),
            stoppingOnFailure([&](int k) { write(batchStart + k); }));
    }
}
