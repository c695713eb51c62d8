// The tag annotation test tree. Four dynamic textures (travelling waves of different
// temporal frequency and direction plus noise); tag k belongs to texture k mod 4, and a
// video carries the tags of every texture it shows. Eight videos show one texture each, or
// two side by side; every trial trains on videos that together show all four textures.
#include "heronTree.h"

#include "bufferer/Bufferer.h"
#include "platInd/platInd.h"
#include "video/MatVid.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

constexpr int kTags = 35;
constexpr int kTextures = 4;
constexpr int kFrames = 20;
constexpr int kRows = 23;
constexpr int kCols = 23;

// A travelling wave: value(x, y, t) = 128 + amp * cos(omega t + kx x + ky y + phase).
struct Wave {
    double omega, kx, ky, amp;
};

const Wave kWaves[kTextures] = {
    {0.35, 0.9, 0.0, 60.0},
    {1.30, 0.0, 1.1, 55.0},
    {0.70, 0.6, -0.6, 65.0},
    {2.20, -0.4, 1.4, 50.0},
};

struct Video {
    std::string name;
    std::vector<int> textures;  // left to right
};

const std::vector<Video> kVideos = {
    {"v01_t0", {0}}, {"v02_t1", {1}}, {"v03_t2", {2}}, {"v04_t3", {3}},
    {"v05_t01", {0, 1}}, {"v06_t23", {2, 3}}, {"v07_t02", {0, 2}}, {"v08_t13", {1, 3}},
};

// 1-based video numbers of the training videos of each trial; the others are test videos.
const std::vector<std::vector<int>> kTraining = {{1, 2, 6}, {3, 4, 5}, {7, 8}, {5, 6}, {1, 8, 6}};

std::string tagName(int k) {
    std::ostringstream os;
    os << "tex" << k % kTextures << "_tag" << std::setw(2) << std::setfill('0') << k;
    return os.str();
}

// Frames x rows x columns, bytes: the textures in vertical bands of equal width.
cv::Mat synthesize(const Video& v, cv::RNG& rng) {
    const int dims[3] = {kFrames, kRows, kCols};
    cv::Mat vid(3, dims, CV_8U);
    const int bands = static_cast<int>(v.textures.size());
    std::vector<double> phase;
    for (int b = 0; b < bands; ++b) phase.push_back(rng.uniform(0.0, 2 * CV_PI));
    for (int t = 0; t < kFrames; ++t)
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kCols; ++x) {
                const int b = std::min(bands - 1, x * bands / kCols);
                const Wave& w = kWaves[v.textures[b]];
                const double value = 128.0 + w.amp * std::cos(w.omega * t + w.kx * x + w.ky * y + phase[b]) +
                                     rng.gaussian(3.0);
                vid.at<uchar>(t, y, x) = cv::saturate_cast<uchar>(value);
            }
    return vid;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) CV_Error(cv::Error::StsBackTrace, "cannot write " + path);
}

}  // namespace

int runHeron(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "usage: dtgen heron <folder>\n";
        return 2;
    }
    const std::string root = args[0] + "/";
    const std::string videos = root + "videos/";
    PlatInd::makedir(root);
    PlatInd::makedir(videos);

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
