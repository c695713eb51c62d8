// `dtgen kestrel <folder> [--seed S]`: the small data tree of the classification
// experiment, written into <folder> (the experiment's root): videos/a/b/c volume
// directories and gtruth/gtruth1.txt ... gtruth20.txt.
//
// Three classes (ids 1, 4 and 7), each a travelling-wave dynamic texture of its own
// temporal frequency, spatial frequency and direction, plus grain; four videos per class.
// Every trial trains on two videos of each class (chosen at random) and tests on the
// other two. Videos are 75 frames of 11 x 11 pixels: one temporal window of 16 patches.
#include "regionVideo.h"
#include "subcommand.h"
#include "video/MatVid.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <stdexcept>

namespace {

constexpr int kFrames = 75;
constexpr int kRows = 11;
constexpr int kCols = 11;
constexpr int kTrials = 20;
constexpr double kGrain = 3.0;

struct Class {
    int id;
    dtgen::Wave wave;
};

const Class kClasses[] = {
    {1, {0.90, 0.00, 0.35, 50.0}},
    {4, {0.00, 1.10, 1.30, 50.0}},
    {7, {0.60, -0.60, 2.20, 50.0}},
};

// Frames x rows x columns, bytes: the class's texture plus grain.
cv::Mat synthesize(const dtgen::Wave& wave, cv::RNG& rng) {
    const cv::Mat tex = dtgen::waveTexture(kRows, kCols, wave).synthesize(rng, kFrames, true, false, 0, 1, 0);
    cv::Mat vid = MatVid::create(kFrames, kRows, kCols, CV_8UC1);
    cv::Mat grain(kRows, kCols, CV_64F);
    for (int t = 0; t < kFrames; ++t) {
        rng.fill(grain, cv::RNG::NORMAL, 0.0, kGrain);
        const cv::Mat src = MatVid::frame(tex, t);
        cv::Mat frame = MatVid::frame(vid, t);
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kCols; ++x)
                frame.at<uchar>(y, x) = cv::saturate_cast<uchar>(src.at<double>(y, x) + grain.at<double>(y, x));
    }
    return vid;
}

int runKestrel(const std::vector<std::string>& args) {
    if (args.empty()) throw std::runtime_error("expected the output folder");
    const auto opts = dtgen::parseOptions(args, 1);
    const uint64_t seed = static_cast<uint64_t>(dtgen::numberOption(opts, "seed", 9));
    const int numClasses = static_cast<int>(dtgen::numberOption(opts, "classes", 3));
    const int kVideosPerClass = static_cast<int>(dtgen::numberOption(opts, "videos", 4));
    const int kTrainPerClass = static_cast<int>(dtgen::numberOption(opts, "train", 2));
    if (numClasses < 1 || numClasses > static_cast<int>(std::size(kClasses)) || kTrainPerClass < 1 ||
        kTrainPerClass >= kVideosPerClass)
        throw std::runtime_error("need 1 to 3 classes and 1 <= train < videos per class");
    const std::string root = args[0] + "/";
    std::filesystem::create_directories(root + "gtruth");

    cv::RNG rng(seed);
    struct Video {
        int cls;
        std::string a, b, c;
    };
    std::vector<Video> videos;
    for (int k = 0; k < numClasses; ++k)
        for (int v = 1; v <= kVideosPerClass; ++v) {
            const Class& cls = kClasses[k];
            Video vid{cls.id, "class" + std::to_string(cls.id), "v" + std::to_string(v), "clip"};
            const std::string folder = root + "videos/" + vid.a + "/" + vid.b;
            std::filesystem::create_directories(folder);
            MatVid::savedat(folder + "/" + vid.c, synthesize(cls.wave, rng), "unsigned_1", "dtgen kestrel", "");
            videos.push_back(vid);
        }

    for (int t = 1; t <= kTrials; ++t) {
        std::string text;
        for (int c = 0; c < numClasses; ++c) {
            std::vector<int> order(kVideosPerClass);
            std::iota(order.begin(), order.end(), 0);
            for (int i = kVideosPerClass - 1; i > 0; --i) std::swap(order[i], order[rng.uniform(0, i + 1)]);
            std::vector<bool> train(kVideosPerClass, false);
            for (int i = 0; i < kTrainPerClass; ++i) train[order[i]] = true;
            for (int v = 0; v < kVideosPerClass; ++v) {
                const Video& vid = videos[c * kVideosPerClass + v];
                text += std::to_string(vid.cls) + ",0," + (train[v] ? "1" : "2") + "," + vid.a + "," + vid.b + "," +
                        vid.c + "\n";
            }
        }
        const std::string path = root + "gtruth/gtruth" + std::to_string(t) + ".txt";
        std::ofstream out(path, std::ios::binary);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    std::cout << "kestrel tree with " << videos.size() << " videos and " << kTrials << " trials in " << root
              << std::endl;
    return 0;
}

const dtgen::Subcommand kestrel("kestrel", "<folder> [--seed S]", runKestrel);

}  // namespace
