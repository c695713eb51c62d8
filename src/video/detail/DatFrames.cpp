#include "video/detail/DatFrames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "video/MatVid.h"

namespace video_detail {

namespace {

// About this many bytes of the volume per block: several blocks per thread for a video of tens
// of megabytes.
constexpr size_t kBlockBytes = size_t(1) << 20;

// The first frame of a block that could not be loaded, and why; frame -1 when all loaded.
struct FrameFailure {
    enum Kind { unread, notFinite };
    int frame = -1;
    Kind kind = unread;
};

// The data file, opened once: every block reads from this one open file, so that a file
// replaced or removed while the video loads cannot give a video made of two files.
class OpenFile {
public:
    explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Reads `n` bytes at `offset` into `to`; false when the file ends before or a read fails.
    // Positioned reads share no file offset, so blocks read side by side.
    bool readAt(void* to, size_t n, size_t offset) const {
        char* p = static_cast<char*>(to);
        while (n > 0) {
            const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
            offset += static_cast<size_t>(got);
        }
        return true;
    }

private:
    int fd_;
};

}  // namespace

size_t datElementBytes(const DatDescriptor& d) { return d.data_type == "unsigned_1" ? 1 : 8; }

cv::Mat readDatFrames(const std::string& filename, const DatDescriptor& d, bool keep8,
                      const std::function<void()>& opened) {
    const int frames = static_cast<int>(d.data_sets);
    const int channels = static_cast<int>(d.channels);
    const int rows = static_cast<int>(d.dimensions[0]);
    const int cols = static_cast<int>(d.dimensions[1]);
    const bool bytes = datElementBytes(d) == 1;
    const int storedDepth = bytes ? CV_8U : CV_64F;
    const size_t planeBytes = size_t(rows) * size_t(cols) * datElementBytes(d);
    const size_t frameBytes = planeBytes * size_t(channels);
    const std::string path = filename + "/data";

    const OpenFile file(path);
    if (!file.isOpen()) DT_RAISE("Unable to open data file " + path);
    if (opened) opened();

    cv::Mat vid = MatVid::create(frames, rows, cols, CV_MAKETYPE(bytes && keep8 ? CV_8U : CV_64F, channels));
    // Where the stored element is the volume's (one channel of the same depth) a frame is read
    // straight into the volume, so that its fresh pages are first written by the thread that
    // fills them and the bytes are copied once. Otherwise the channel planes are read, merged
    // and converted.
    const bool direct = channels == 1 && vid.depth() == storedDepth;
    const size_t volumeFrameBytes = size_t(rows) * size_t(cols) * vid.elemSize();
    const int blockFrames = static_cast<int>(std::clamp<size_t>(kBlockBytes / volumeFrameBytes, 1, size_t(frames)));

    std::vector<FrameFailure> failures((frames - 1) / blockFrames + 1);
    forEachBlock(frames, blockFrames, [&](int f0, int f1) {
        FrameFailure& failure = failures[f0 / blockFrames];
        std::vector<cv::Mat> planes(direct ? 0 : channels);
        cv::Mat merged;
        for (int f = f0; f < f1; f++) {
            cv::Mat fr = MatVid::frame(vid, f);
            size_t offset = size_t(f) * frameBytes;
            bool read = true;
            if (direct) {
                read = file.readAt(fr.data, planeBytes, offset);
            } else {
                for (cv::Mat& p : planes) {
                    p.create(rows, cols, storedDepth);
                    read = read && file.readAt(p.data, planeBytes, offset);
                    offset += planeBytes;
                }
            }
            if (!read) {
                failure = {f, FrameFailure::unread};
                return;
            }
            const cv::Mat* values = &fr;
            if (!direct) {
                cv::merge(planes, merged);
                values = &merged;
            }
            // A NaN or infinity would surface far from here, as a likelihood that is not finite
            // or as labels computed from nothing; the frame is named instead.
            if (!bytes && !cv::checkRange(*values)) {
                failure = {f, FrameFailure::notFinite};
                return;
            }
            if (!direct) merged.convertTo(fr, vid.type());
        }
    });

    // Blocks are in frame order and each stopped at its first failure: the first one found is
    // the lowest-numbered failing frame.
    for (const FrameFailure& failure : failures) {
        if (failure.frame < 0) continue;
        switch (failure.kind) {
            case FrameFailure::unread:
                DT_RAISE("Unable to read data file " + path);
            case FrameFailure::notFinite:
                DT_RAISE("video " + filename + " holds a value that is not finite (NaN or infinity) in frame " +
                         std::to_string(failure.frame) + " (frames counted from 0)");
        }
    }
    return vid;
}

}  // namespace video_detail
