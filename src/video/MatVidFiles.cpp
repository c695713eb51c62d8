// Video files and numbered image sequences.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "utils/raise.h"
#include "video/MatVid.h"

namespace {

// True when `pattern` holds exactly one integer conversion (%d or %i, with flags and a
// width allowed) and otherwise only literal text ("%%" included).
bool isFramePattern(const std::string& pattern) {
    // Each '%' starts either a literal "%%" or a conversion whose flags and width digits are
    // skipped before the letter must be 'd' or 'i'. For example, "img%04d.png" passes, "a%s" or a
    // lone trailing '%' returns false at once, and "%d_%d" fails the final count.
    int conversions = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        ++i;
        if (i < pattern.size() && pattern[i] == '%') continue;
        while (i < pattern.size() && std::strchr("-+ #0", pattern[i])) ++i;
        while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
        if (i >= pattern.size() || (pattern[i] != 'd' && pattern[i] != 'i')) return false;
        ++conversions;
    }
    return conversions == 1;
}

std::string formatFrameName(const std::string& pattern, int f) {
    // The first call, with a null buffer and size 0, only measures the formatted length. The
    // string gets one extra byte for the terminator that the second call writes, and resize then
    // drops it. For example, "f%03d.png" with f = 7 gives length 8 ("f007.png") in a buffer of 9.
    // The pattern must have passed isFramePattern, since f is the only argument supplied.
    const int length = std::snprintf(nullptr, 0, pattern.c_str(), f);
    std::string name(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&name[0], name.size(), pattern.c_str(), f);
    name.resize(static_cast<size_t>(length));
    return name;
}

}  // namespace

// Reads nframes frames from the capture's current position into an 8-bit single-channel volume,
// turning BGR frames grey and resizing by scale. With nframes <= 0 the loop never runs and an
// empty Mat is returned.
cv::Mat MatVid::readavi(cv::VideoCapture& vc, int nframes, int fstep, double scale) {
    std::cout << "readavi (nframes=" << nframes << ")";
    if (!vc.isOpened()) DT_RAISE("video not opened");
    std::cout << "[" << static_cast<int>(vc.get(cv::CAP_PROP_FRAME_HEIGHT)) << " x "
              << static_cast<int>(vc.get(cv::CAP_PROP_FRAME_WIDTH)) << "] -->";
    cv::Mat vid, raw, grey, scaled;
    for (int f = 0; f < nframes; ++f) {
        // An early end of the capture raises rather than returning a shorter volume.
        if (!vc.read(raw) || raw.empty()) DT_RAISE("capture ended before frame " + std::to_string(f));
        if (raw.channels() == 3)
            cv::cvtColor(raw, grey, cv::COLOR_BGR2GRAY);
        else
            grey = raw;
        if (scale != 1.0)
            cv::resize(grey, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
        else
            scaled = grey;
        // Allocation waits for the first frame so the volume follows the scaled size, e.g. a 480 x
        // 640 frame at scale 0.5 gives nframes x 240 x 320.
        if (f == 0) {
            vid = create(nframes, scaled.rows, scaled.cols, CV_8U);
            std::cout << "[" << nframes << " x " << scaled.rows << " x " << scaled.cols << "]";
        }
        // Frames that change size or type on the way would not fit the volume.
        CV_Assert(scaled.type() == CV_8UC1 && scaled.rows == vid.size[1] &&
                  scaled.cols == vid.size[2]);
        cv::Mat dst = frame(vid, f);
        scaled.copyTo(dst);
        // fstep - 1 frames are grabbed and dropped after each stored one, so fstep 3 keeps capture
        // frames 0, 3, 6, and fstep <= 1 drops none. Grab results are not checked; the next read
        // reports the end.
        for (int s = 1; s < fstep; ++s) vc.grab();
    }
    return vid;
}

cv::Mat MatVid::loadavi(std::string filename) {
    cv::VideoCapture vc(filename);
    if (!vc.isOpened()) DT_RAISE("Failed to open file " + filename);
    // These three values only feed the printout below.
    const int count = static_cast<int>(vc.get(cv::CAP_PROP_FRAME_COUNT));
    const int width = static_cast<int>(vc.get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = static_cast<int>(vc.get(cv::CAP_PROP_FRAME_HEIGHT));
    // The container's frame count is only a hint: read until the capture stops.
    std::vector<cv::Mat> frames;
    cv::Mat raw;
    while (vc.read(raw) && !raw.empty()) frames.push_back(raw.clone());
    if (frames.empty()) DT_RAISE("No frame could be read from " + filename);
    std::cout << count << " " << height << " " << width << " " << std::endl;

    const cv::Mat& first = frames[0];
    // The volume is CV_64F with as many channels as the first frame has, and its frame count is
    // the number actually read.
    cv::Mat vid = create(static_cast<int>(frames.size()), first.rows, first.cols,
                         CV_MAKETYPE(CV_64F, first.channels()));
    for (size_t i = 0; i < frames.size(); ++i) {
        CV_Assert(frames[i].size() == first.size() && frames[i].type() == first.type());
        cv::Mat dst = frame(vid, static_cast<int>(i));
        frames[i].convertTo(dst, vid.type(), 1.0, 0.0);
    }
    return vid;
}

void MatVid::saveavi(std::string filename, cv::Mat img) {
    CV_Assert(img.dims == 3);
    // The frame size is given as (cols, rows) at 10 fps with colour frames expected; the codec
    // code 0 is passed through unchanged.
    cv::VideoWriter writer(filename, 0, 10.0, cv::Size(img.size[2], img.size[1]), true);
    if (!writer.isOpened()) DT_RAISE("Failed to open video writer for " + filename);
    // The writer takes 8-bit three-channel frames.
    cv::Mat bytes, colour;
    for (int f = 0; f < img.size[0]; ++f) {
        cv::Mat fr = frame(img, f);
        if (fr.depth() != CV_8U) {
            // There is no scaling, so values saturate to 0..255, and a volume of doubles in 0..1
            // becomes only 0s and 1s.
            fr.convertTo(bytes, CV_8U);
            fr = bytes;
        }
        if (fr.channels() == 1) {
            cv::cvtColor(fr, colour, cv::COLOR_GRAY2BGR);
            fr = colour;
        } else if (fr.channels() == 4) {
            cv::cvtColor(fr, colour, cv::COLOR_BGRA2BGR);
            fr = colour;
        }
        writer.write(fr);
    }
}

// filename is a printf pattern for frame numbers fmin, fmin + fstep, and so on up to fmax. The
// flags argument is ignored and images are always read as grey.
cv::Mat MatVid::readseq(const std::string& filename, int /*flags*/, int fmin, int fmax,
                        int fstep) {
    if (!isFramePattern(filename)) DT_RAISE("file name pattern needs exactly one integer conversion: " + filename);
    if (fstep < 1) DT_RAISE("frame step must be at least 1");
    // For example, fmin 1, fmax 10 and fstep 3 give 9 / 3 + 1 = 4 frames (1, 4, 7, 10). If fmax <
    // fmin the loop never runs and an empty Mat is returned.
    const int nframes = (fmax - fmin) / fstep + 1;
    std::cout << "loading <" << filename << "> from [" << fmin << ":" << fstep << ":" << fmax
              << "] = " << nframes << std::endl;
    cv::Mat vid;
    for (int f = fmin, i = 0; f <= fmax; f += fstep, ++i) {
        const std::string name = formatFrameName(filename, f);
        const cv::Mat img = cv::imread(name, cv::IMREAD_GRAYSCALE);
        // A single missing or unreadable file aborts the whole sequence.
        if (img.empty()) DT_RAISE("could not find file");
        if (i == 0) vid = create(nframes, img.rows, img.cols, CV_8U);
        if (img.rows != vid.size[1] || img.cols != vid.size[2]) DT_RAISE("image size differs from the first: " + name);
        cv::Mat dst = frame(vid, i);
        img.copyTo(dst);
    }
    return vid;
}
