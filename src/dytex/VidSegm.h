#pragma once
// Video segmentation with a mixture of dynamic textures over square spatio-temporal patches.
//
// learnDTM learns the mixture from the patches of one training video. segmentVideo labels
// every patch of a video with the mixture, fills a per-pixel label volume from the nearest
// patch centres (segm_mask) and smooths it with a three-dimensional majority vote
// (maxvotefilt); segmentVideoSequence does this for a list of videos, each with context
// frames from its neighbours, and writes one label image per frame.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/DytexMix.h"
#include "utils/atomicFile.h"
#include "video/PatchOptions.h"

// Where segmentVideoSequence writes the label images: the "<i>_segm" folders in `folder`, after
// `beforeWriting` (when set) has checked, before each video's images, that the folder may
// still be written.
struct SegmOutput {
    WriteFolder folder;
    std::function<void()> beforeWriting;
};

// What a caller adds to the segmentation of a sequence of videos.
struct SequenceOptions {
    // Called on each video as it is loaded (its index, path and volume), before any of its
    // frames is used: checks made before the run, made again on what is segmented. An error
    // it raises stops the sequence there.
    std::function<void(int, const std::string&, const cv::Mat&)> checkLoaded;
    // Videos segmented side by side at most, each holding its volume; 0: one per thread.
    int videosAtOnce = 0;
};

// Bytes that segmentVideoSequence holds: perVideo for every video segmented at once, and
// shared once for the run.
struct SequenceMemory {
    double perVideo;
    double shared;
};

class VidSegm {
public:
    DytexMix dtm;                      // the mixture: learned by learnDTM or assigned by the caller
    cv::Mat initSegm;                  // colour overlay of the training video (learnDTM with dosegm)
    PatchOptions popt;                 // patch window, step (segmentVideo overwrites it), normalisation
    int K;                             // target components; also the highest label the vote counts
    int n;                             // state dimension of every component
    double regV;                       // regularisation value of R, Q and S0 while learning
    int nfrm;                          // leading training frames used; 0 uses all

    // Working state of the last segmentation (segmentVideo fills it, segm_mask reads it).
    cv::Point3i coff;                  // window origin to patch centre
    std::vector<int> allx;             // grid columns
    std::vector<int> ally;             // grid rows
    std::vector<int> allz;             // first frames of the temporal windows
    cv::Point3i vidsize;               // columns, rows, frames
    std::vector<cv::Point3i> locall;   // every patch position (origin x, y; window start z)
    std::vector<bool> locall_mask;     // kept by the variance test
    std::vector<int> allclasses;       // 1-based label of each kept patch

    // K must lie in 1 to 255: labels are stored in 8 bits and 0 means no label.
    VidSegm(int winxy, int winz, int stepxy, int stepz, PatchOptions::norm_type nt, double bkv, int K,
            int n, double reg, int nf, int bkvf);

    // Learns dtm from the volume directory vpath; with dosegm also fills initSegm.
    void learnDTM(std::string vpath, bool dosegm);

    // Segments each video with context frames from its neighbours and writes
    // vidPath2 + i + "_segm/vid" + i + "_segm_NNN.png" for every frame of video i.
    void segmentVideoSequence(std::vector<std::string> paths, int stepxy, int stepz, int filtxy, int filtz,
                              std::string vidPath2);
    // The same for the `count` videos whose paths pathOf(0) ... pathOf(count - 1) gives: no
    // list of paths is held, and the memory used does not grow with the count. Each video's
    // data is read once, and the scoring filters are built once; a count of 0 or less
    // segments nothing.
    void segmentVideoSequence(int count, const std::function<std::string(int)>& pathOf, int stepxy, int stepz,
                              int filtxy, int filtz, const std::string& vidPath2,
                              const SequenceOptions& options = SequenceOptions());
    void segmentVideoSequence(int count, const std::function<std::string(int)>& pathOf, int stepxy, int stepz,
                              int filtxy, int filtz, const SegmOutput& out,
                              const SequenceOptions& options = SequenceOptions());
    // The memory segmentVideoSequence holds for videos of rows x cols elements of elemBytes
    // bytes, the longest segmented as `frames` frames with its context, at the steps and vote
    // windows given.
    SequenceMemory sequenceMemory(std::int64_t frames, int rows, int cols, int elemBytes, int stepxy, int stepz,
                                  int filtxy, int filtz) const;
    // The bytes that a thread keeps for voting (maxvotefilt) in labels of frames x rows x cols.
    static double voteMemory(std::int64_t frames, int rows, int cols, int sx, int sy, int sz);

    // Segments one volume: osmask gets the smoothed labels (2-D when the video holds a single
    // temporal window); returns the colour overlay of the video.
    cv::Mat segmentVideo(cv::Mat vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask);
    // segmentVideo without the colour overlay, for callers that keep only the labels. With
    // colourTables it fills the overlay's colour tables as segmentVideo does (fillColorTables:
    // the process's first fill prints its line) before the timing line.
    void labelVideo(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, cv::Mat& osmask,
                    bool colourTables = false);

    // Label volume of the last segmentation from the nearest kept patch centres.
    cv::Mat segm_mask();

    // Majority vote over labels 0..numclass in a box of sx rows, sy columns and sz frames
    // around every voxel, cut at the borders; ties go to the lower label.
    cv::Mat maxvotefilt(cv::Mat I, int sx, int sy, int sz, int numclass);

private:
    // The labels of segmentVideo: the patches scored window by window with `scorer`, whose
    // filters are built for windows of popt.win.z frames, the label volume filled from them
    // and voted in place.
    void labelVolume(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, DytexMix& scorer,
                     cv::Mat& osmask);
    // labelVideo scored with `scorer`, whose filters are built already (those of a sequence's
    // mixture, built once for all its videos).
    void labelWith(const cv::Mat& vid, int stepxy, int stepz, int filtxy, int filtz, DytexMix& scorer,
                   cv::Mat& osmask, bool colourTables);
    // The working members of `other`, which segmented the last video of a sequence.
    void takeWorkingMembers(VidSegm&& other);
    // segm_mask into mask, reusing its memory when it has the shape.
    void fillMask(cv::Mat& mask);
    // maxvotefilt written over its (continuous) input, a 3-D volume of one frame becoming 2-D.
    static void voteInPlace(cv::Mat& I, int sx, int sy, int sz, int numclass);
};
