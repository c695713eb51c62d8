// `dtgen kestrel <folder> [--classes C] [--videos V] [--train T] [--seed S]`: the data tree of
// the classification experiment, written into <folder> (the experiment's root):
// videos/a/b/c volume directories and gtruth/gtruth1.txt ... gtruth20.txt.
//
// C classes (1 to 4, default 4; class ids 2, 3, 5 and 8), each a travelling-wave dynamic
// texture of its own temporal frequency, spatial frequency and direction, plus grain;
// V videos per class (default 3). Videos are 75 frames of 11 x 11 pixels: one temporal
// window of 16 patches.
//
// The first T videos of each class (default 1) are the training videos of every trial, so
// that every trial pools the same 4 T C components and reduces the same codebook (16 with
// the defaults): the reduction is by far the costliest step, and a test can then do it
// once and reuse it for all trials. The trials differ in their test videos: the first
// trial lists every other video as a test video, each later trial a random non-empty
// subset of them per class.
#include "regionVideo.h"
#include "subcommand.h"
#include "video/MatVid.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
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
    {2, {0.90, 0.00, 0.35, 50.0}},
    {3, {0.00, 1.10, 1.30, 50.0}},
    {5, {0.60, -0.60, 2.20, 50.0}},
    {8, {-0.40, 1.40, 0.80, 50.0}},
};

int runKestrel(const std::vector<std::string>& args) {
    if (args.empty()) throw std::runtime_error("expected the output folder");
    const auto opts = dtgen::parseOptions(args, 1);
    const uint64_t seed = static_cast<uint64_t>(dtgen::numberOption(opts, "seed", 9));
    const int numClasses = static_cast<int>(dtgen::numberOption(opts, "classes", 4));
    const int perClass = static_cast<int>(dtgen::numberOption(opts, "videos", 3));
    const int train = static_cast<int>(dtgen::numberOption(opts, "train", 1));
    if (numClasses < 1 || numClasses > static_cast<int>(std::size(kClasses)) || train < 1 || perClass <= train)
        throw std::runtime_error("need 1 to 4 classes and 1 <= training videos < videos per class");
    const std::string root = args[0] + "/";
    std::filesystem::create_directories(root + "gtruth");

    cv::RNG rng(seed);
    // Row of video v of class k, without its split field: "id,0," and ",a,b,c".
    std::vector<std::vector<std::pair<std::string, std::string>>> rows(numClasses);
    for (int k = 0; k < numClasses; ++k)
        for (int v = 1; v <= perClass; ++v) {
            const std::string a = "class" + std::to_string(kClasses[k].id), b = "v" + std::to_string(v), c = "clip";
            std::filesystem::create_directories(root + "videos/" + a + "/" + b);
            const cv::Mat video = dtgen::bandVideo({kClasses[k].wave}, kFrames, kRows, kCols, kGrain, rng);
            MatVid::savedat(root + "videos/" + a + "/" + b + "/" + c, video, "unsigned_1", "dtgen kestrel", "");
            rows[k].push_back({std::to_string(kClasses[k].id) + ",0,", "," + a + "," + b + "," + c});
        }

    for (int t = 1; t <= kTrials; ++t) {
        std::string text;
        for (int k = 0; k < numClasses; ++k) {
            for (int v = 0; v < train; ++v) text += rows[k][v].first + "1" + rows[k][v].second + "\n";
            std::vector<bool> listed(perClass, t == 1);
            if (t > 1) {
                listed[train + rng.uniform(0, perClass - train)] = true;
                for (int v = train; v < perClass; ++v) listed[v] = listed[v] || rng.uniform(0, 2) == 1;
            }
            for (int v = train; v < perClass; ++v)
                if (listed[v]) text += rows[k][v].first + "2" + rows[k][v].second + "\n";
        }
        const std::string path = root + "gtruth/gtruth" + std::to_string(t) + ".txt";
        std::ofstream out(path, std::ios::binary);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    std::cout << "kestrel tree with " << numClasses * perClass << " videos and " << kTrials << " trials in " << root
              << std::endl;
    return 0;
}

const dtgen::Subcommand kestrel("kestrel", "<folder> [--classes C] [--videos V] [--train T] [--seed S]", runKestrel);

}  // namespace
