/*
 * Hands out the videos of one sequence in order, each as a volume padded with context frames
 * borrowed from its neighbours. take(i) blocks until the turn reaches i, so callers must ask for
 * 0, 1, 2, ... once each. It reads video i + 1 ahead, exchanges the shared frames between the two
 * volumes and keeps the next one in next_. giveBack returns storage to a pool that read draws on,
 * and stop wakes all waiters so that they raise.
 */
#include "dytex/detail/SequenceReader.h"

#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "utils/raise.h"
#include "video/MatVid.h"

namespace dytex_detail {

namespace {

// Frames [from, to) of a volume, a view that writes through.
cv::Mat frames(const cv::Mat& vid, int from, int to) {
    return MatVid::subvid(vid, cv::Range(from, to), cv::Range::all(), cv::Range::all());
}

}  // namespace

// Out-of-memory errors, whether a cv::Exception with StsNoMem or std::bad_alloc, are raised again
// with the video's path; any other cv::Exception passes unchanged.
void nameVideoInMemoryFailure(const std::string& path, const std::function<void()>& work) {
    try {
        work();
    } catch (const cv::Exception& e) {
        if (e.code != cv::Error::StsNoMem) throw;
        raiseAgain(e, "video " + path + ": " + e.err);
    } catch (const std::bad_alloc&) {
        DT_RAISE("video " + path + ": out of memory");
    }
}

SequenceReader::SequenceReader(int count, int context, std::function<std::string(int)> pathOf, Check check)
    : count_(count), context_(context), pathOf_(std::move(pathOf)), check_(std::move(check)) {}

std::unique_ptr<ContextVolume> SequenceReader::take(int i) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        turnTaken_.wait(lock, [&] { return turn_ == i || stopped_; });
        if (stopped_) DT_RAISE("the segmentation of the sequence stopped at an earlier video");
    }
    // The lock is dropped before reading because read calls spare, which takes mutex_ itself, and
    // giveBack from other threads stays free meanwhile.
    try {
        // Video 0 has no earlier call that could have read it ahead; every later video was read by
        // take(i - 1).
        std::unique_ptr<ContextVolume> current = i == 0 ? read(0) : std::move(next_);
        if (i + 1 < count_) {
            std::unique_ptr<ContextVolume> next = read(i + 1);
            // The last frames of video i before video i + 1, its first frames after video i.
            const int c = next->pre, end = current->pre + current->own;
            if (c > 0) {
                frames(current->volume, end - c, end).copyTo(frames(next->volume, 0, c));
                frames(next->volume, c, 2 * c).copyTo(frames(current->volume, end, end + c));
            }
            current->nextFrames = next->own;
            next->previousFrames = current->own;
            next_ = std::move(next);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        turn_ = i + 1;
        turnTaken_.notify_all();
        return current;
    } catch (...) {
        // A failure stops the reader, so threads waiting for later turns raise instead of waiting
        // for a turn that never comes.
        stop();
        throw;
    }
}

void SequenceReader::giveBack(std::unique_ptr<ContextVolume> v) {
    // Only the volume view is dropped; storage stays allocated so that a later read can reuse it.
    v->volume.release();
    std::lock_guard<std::mutex> lock(mutex_);
    spares_.push_back(std::move(v));
}

void SequenceReader::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    turnTaken_.notify_all();
}

std::unique_ptr<ContextVolume> SequenceReader::spare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_.empty()) return std::make_unique<ContextVolume>();
    std::unique_ptr<ContextVolume> v = std::move(spares_.back());
    spares_.pop_back();
    return v;
}

void SequenceReader::checkLoaded(int j, const std::string& path, const cv::Mat& vid) {
    if (check_) check_(j, path, vid);
    const VideoShape shape = VideoShape::of(vid);
    if (j == 0) {
        first_ = shape;
    } else if (!shape.sameFrames(first_)) {
        DT_RAISE("video " + path + " differs from the first video of the sequence in frame size or type");
    }
    // Lending needs context_ own frames from each video; a lone video lends nothing, so any length
    // passes.
    if (count_ > 1 && vid.size[0] < context_)
        DT_RAISE("video " + path + " has " + std::to_string(vid.size[0]) + " frames, fewer than the " +
                 std::to_string(context_) + " it lends to each neighbour");
}

std::unique_ptr<ContextVolume> SequenceReader::read(int j) {
    const std::string path = pathOf_(j);
    std::unique_ptr<ContextVolume> v = spare();
    nameVideoInMemoryFailure(path, [&] {
        cv::Mat vid = MatVid::loaddat(path, "t");
        checkLoaded(j, path, vid);
        v->pre = j > 0 ? context_ : 0;
        v->own = vid.size[0];
        v->post = j + 1 < count_ ? context_ : 0;
        v->previousFrames = v->nextFrames = 0;
        if (v->pre == 0 && v->post == 0) {
            // Nothing to lend or borrow: the video is the volume.
            v->volume = vid;
            return;
        }
        // The frames are copied into memory kept from an earlier video where it is large
        // enough: pages written once, not freed and touched anew for every video.
        if (std::int64_t(v->pre) + v->own + v->post > std::numeric_limits<int>::max())
            DT_RAISE("video " + path + " with its context frames has more frames than a volume can hold");
        const int total = v->pre + v->own + v->post;
        // Storage is replaced when it is absent, too short, or of another frame size or type.
        // first_ is set by checkLoaded of video 0, which take reads before any other.
        if (v->storage.empty() || v->storage.size[0] < total || v->storage.size[1] != first_.rows ||
            v->storage.size[2] != first_.cols || v->storage.type() != first_.cvType()) {
            v->storage.release();
            v->storage = MatVid::create(total, first_.rows, first_.cols, first_.cvType());
        }
        // volume is the first total frames of storage, and only its own frames are filled here;
        // take fills the pre and post frames.
        v->volume = frames(v->storage, 0, total);
        vid.copyTo(frames(v->volume, v->pre, v->pre + v->own));
    });
    return v;
}

}  // namespace dytex_detail
