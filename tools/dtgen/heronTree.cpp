// `dtgen heron <folder>`: the small data tree of the tag annotation experiment, written
// into <folder> (the experiment's root): videos/ with one volume directory per video,
// list.vec, the ground-truth file and the trial file.
//
// Four dynamic textures (travelling waves of different temporal frequency, spatial
// frequency and direction, plus grain); tag k belongs to texture k mod 4, and a video
// carries the tags of every texture it shows. Four videos show one texture each, two show
// two textures side by side.
#include "bufferer/Bufferer.h"
#include "regionVideo.h"
#include "subcommand.h"
#include "video/MatVid.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr int kTags = 35;
constexpr int kTextures = 4;
constexpr int kFrames = 20;
constexpr int kRows = 23;
constexpr int kCols = 23;
constexpr double kGrain = 3.0;

const dtgen::Wave kWaves[kTextures] = {
    {0.90, 0.00, 0.35, 50.0},
    {0.00, 1.10, 1.30, 50.0},
    {0.60, -0.60, 0.70, 50.0},
    {-0.40, 1.40, 2.20, 50.0},
};

struct Video {
    std::string name;
    std::vector<int> textures;  // left to right
};

const std::vector<Video> kVideos = {
    {"v01_t0", {0}}, {"v02_t1", {1}}, {"v03_t2", {2}}, {"v04_t3", {3}}, {"v05_t01", {0, 1}}, {"v06_t23", {2, 3}},
};

// 1-based video numbers of the training videos of each trial: one video of each texture,
// so that every tag mixture models its texture alone; the others are test videos. All
// trials share the split, which lets a test reuse one trial's tag mixtures for the others.
const std::vector<std::vector<int>> kTraining(5, std::vector<int>{1, 2, 3, 4});

std::string tagName(int k) {
    std::ostringstream os;
    os << "tex" << k % kTextures << "_tag" << std::setw(2) << std::setfill('0') << k;
    return os.str();
}

// Frames x rows x columns, bytes: the video's textures in vertical bands of equal width.
cv::Mat synthesize(const Video& v, cv::RNG& rng) {
    std::vector<dtgen::Wave> waves;
    for (int s : v.textures) waves.push_back(kWaves[s]);
    return dtgen::bandVideo(waves, kFrames, kRows, kCols, kGrain, rng);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) CV_Error(cv::Error::StsBackTrace, "cannot write " + path);
}

int runHeron(const std::vector<std::string>& args) {
    if (args.size() != 1) throw std::runtime_error("expected exactly one argument, the output folder");
    const std::string root = args[0] + "/";
    const std::string videos = root + "videos/";
    std::filesystem::create_directories(videos);

    cv::RNG rng(20101);
    std::vector<std::string> names;
    std::string gtruth = "Tag annotation ground truth\n{";
    for (int k = 0; k < kTags; ++k) gtruth += (k ? ", " : "") + tagName(k);
    gtruth += "}\nVideos:\n";
    for (size_t i = 0; i < kVideos.size(); ++i) {
        const Video& v = kVideos[i];
        names.push_back(v.name);
        MatVid::savedat(videos + v.name, synthesize(v, rng), "unsigned_1", "dtgen heron", "");
        gtruth += std::to_string(i + 1) + " " + v.name + ":{";
        bool first = true;
        for (int k = 0; k < kTags; ++k)
            for (int s : v.textures)
                if (k % kTextures == s) gtruth += (first ? "" : ", ") + tagName(k), first = false;
        gtruth += "}\n";
    }
    writeText(videos + "dyntexgtruth.txt", gtruth);

    std::string trials;
    for (size_t t = 0; t < kTraining.size(); ++t) {
        std::string train, test;
        for (int v = 1; v <= static_cast<int>(kVideos.size()); ++v) {
            const bool isTrain = std::find(kTraining[t].begin(), kTraining[t].end(), v) != kTraining[t].end();
            std::string& list = isTrain ? train : test;
            list += (list.empty() ? "" : ", ") + std::to_string(v);
        }
        trials += "Trial-" + std::to_string(t + 1) + ":\nTraining Videos: {" + train + "}\nTest Videos: {" + test + "}\n\n";
    }
    writeText(videos + "dyntexExperimentalSetup.txt", trials);

    Bufferer list(videos + "list.vec", std::ios::out | std::ios::binary);
    list.write("list", names);
    list.close();
    std::cout << "heron tree with " << names.size() << " videos in " << root << std::endl;
    return 0;
}

const dtgen::Subcommand heron("heron", "<folder>", runHeron);

}  // namespace
