#pragma once
// The videos of a sequence read once each, in order, into volumes with room for the context
// frames that their neighbours lend them: the reading of video i + 1 lends its first frames to
// video i and takes the last frames of video i, so that no video is read again for its
// neighbours.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "video/VideoShape.h"

namespace dytex_detail {

// One video with its context: frames [0, pre) of `volume` are the last frames of the previous
// video, [pre, pre + own) its own, then the first `post` frames of the next video.
struct ContextVolume {
    cv::Mat volume;
    int pre = 0, own = 0, post = 0;
    int previousFrames = 0;  // frames of the previous video (0 for the first)
    int nextFrames = 0;      // frames of the next video (0 for the last)
    cv::Mat labels;          // memory for the volume's labels, kept with it for a later video
    cv::Mat storage;         // the frames `volume` is cut from, kept for a later video
};

// Runs `work`; a failure to allocate memory in it is raised again naming the video at `path`.
void nameVideoInMemoryFailure(const std::string& path, const std::function<void()>& work);

class SequenceReader {
public:
    using Check = std::function<void(int, const std::string&, const cv::Mat&)>;

    // `count` videos named by pathOf, each lending `context` frames to each neighbour; `check`
    // (may be empty) sees every video as loaded, before its frames are used.
    SequenceReader(int count, int context, std::function<std::string(int)> pathOf, Check check);

    // Video i with its context, for the one unit that segments it. Units call it from any
    // thread; each waits until video i - 1 has been handed out. Video i + 1 is read here, and
    // its volume is kept for i + 1. Raises what a read or a check raises, naming the video,
    // and gives up when stop() is called.
    std::unique_ptr<ContextVolume> take(int i);
    // The memory of a volume that is done with, for a later video.
    void giveBack(std::unique_ptr<ContextVolume> v);
    // A unit failed: a serial run would not go on, so units waiting in take give up.
    void stop();

private:
    // Video j in a volume with room for its context, its own frames filled.
    std::unique_ptr<ContextVolume> read(int j);
    // Checks of the library's own: the context is copied between volumes of one shape.
    void checkLoaded(int j, const std::string& path, const cv::Mat& vid);
    // A volume of the pool or a new one.
    std::unique_ptr<ContextVolume> spare();

    const int count_, context_;
    const std::function<std::string(int)> pathOf_;
    const Check check_;
    VideoShape first_;  // of the first video: the others must have its frames

    std::mutex mutex_;  // guards turn_, stopped_ and spares_
    std::condition_variable turnTaken_;
    int turn_ = 0;  // the video handed out next
    bool stopped_ = false;
    std::vector<std::unique_ptr<ContextVolume>> spares_;
    std::unique_ptr<ContextVolume> next_;  // video turn_, read by the unit before it
};

}  // namespace dytex_detail
