// `dtgen heron <folder> [--textures T] [--size S]`: the small data tree of the tag annotation
// experiment, written into <folder> (the experiment's root): videos/ with one volume
// directory per video, list.vec, the ground-truth file and the trial file.
//
// T dynamic textures (1 to 4, default 4: travelling waves of different temporal frequency,
// spatial frequency and direction, plus grain); tag k belongs to texture k mod T, and a video
// carries the tags of every texture it shows. T videos show one texture each and are the
// training videos of every trial; the test videos show two textures side by side, textures
// 0 and 1, 2 and 3 (an odd T's last texture alone). Videos are 20 frames of S x S pixels
// (default 23, at least the patch window of 7). The defaults make six videos; the end-to-end
// tests that resume, kill or vary a run use two textures and smaller frames, which need less
// learning for the same behaviour.
#include "bufferer/Bufferer.h"
#include "regionVideo.h"
#include "subcommand.h"
#include "video/MatVid.h"

#include <opencv2/core.hpp>

#include <iterator>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr int kTags = 35;
constexpr int kFrames = 20;
constexpr int kWindow = 7;
constexpr double kGrain = 3.0;

const dtgen::Wave kWaves[] = {
    {0.90, 0.00, 0.35, 50.0},
    {0.00, 1.10, 1.30, 50.0},
    {0.60, -0.60, 0.70, 50.0},
    {-0.40, 1.40, 2.20, 50.0},
};

struct Video {
    std::string name;
    std::vector<int> textures;  // left to right
};

// The videos of `textures` textures: one per texture, then the test videos of pairs.
std::vector<Video> videosOf(int textures) {
    std::vector<std::vector<int>> shown;
    for (int s = 0; s < textures; ++s) shown.push_back({s});
    for (int s = 0; s < textures; s += 2) shown.push_back(s + 1 < textures ? std::vector<int>{s, s + 1} : std::vector<int>{s});
    std::vector<Video> videos;
    for (const std::vector<int>& t : shown) {
        std::ostringstream name;
        name << "v" << std::setw(2) << std::setfill('0') << videos.size() + 1 << "_t";
        for (int s : t) name << s;
        videos.push_back({name.str(), t});
    }
    return videos;
}

// The trials, each with the first `textures` videos (one of each texture) for training, so
// that every tag mixture models its texture alone; the others are test videos. All trials
// share the split, which lets a test reuse one trial's tag mixtures for the others.
constexpr int kTrials = 5;

std::string tagName(int k, int textures) {
    std::ostringstream os;
    os << "tex" << k % textures << "_tag" << std::setw(2) << std::setfill('0') << k;
    return os.str();
}

// Frames x rows x columns, bytes: the video's textures in vertical bands of equal width.
cv::Mat synthesize(const Video& v, int size, cv::RNG& rng) {
    std::vector<dtgen::Wave> waves;
    for (int s : v.textures) waves.push_back(kWaves[s]);
    return dtgen::bandVideo(waves, kFrames, size, size, kGrain, rng);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) CV_Error(cv::Error::StsBackTrace, "cannot write " + path);
}

int runHeron(const std::vector<std::string>& args) {
    if (args.empty()) throw std::runtime_error("expected the output folder");
    const auto opts = dtgen::parseOptions(args, 1);
    const int textures = static_cast<int>(dtgen::numberOption(opts, "textures", 4));
    const int size = static_cast<int>(dtgen::numberOption(opts, "size", 23));
    if (textures < 1 || textures > static_cast<int>(std::size(kWaves)) || size < kWindow)
        throw std::runtime_error("need 1 to 4 textures and frames of at least 7 x 7 pixels");
    const std::string root = args[0] + "/";
    const std::string videos = root + "videos/";
    std::filesystem::create_directories(videos);

    const std::vector<Video> list = videosOf(textures);
    cv::RNG rng(20101);
    std::vector<std::string> names;
    std::string gtruth = "Tag annotation ground truth\n{";
    for (int k = 0; k < kTags; ++k) gtruth += (k ? ", " : "") + tagName(k, textures);
    gtruth += "}\nVideos:\n";
    for (size_t i = 0; i < list.size(); ++i) {
        const Video& v = list[i];
        names.push_back(v.name);
        MatVid::savedat(videos + v.name, synthesize(v, size, rng), "unsigned_1", "dtgen heron", "");
        gtruth += std::to_string(i + 1) + " " + v.name + ":{";
        bool first = true;
        for (int k = 0; k < kTags; ++k)
            for (int s : v.textures)
                if (k % textures == s) gtruth += (first ? "" : ", ") + tagName(k, textures), first = false;
        gtruth += "}\n";
    }
    writeText(videos + "dyntexgtruth.txt", gtruth);

    std::string trials;
    for (int t = 0; t < kTrials; ++t) {
        std::string train, test;
        for (int v = 1; v <= static_cast<int>(list.size()); ++v) {
            std::string& ids = v <= textures ? train : test;
            ids += (ids.empty() ? "" : ", ") + std::to_string(v);
        }
        trials += "Trial-" + std::to_string(t + 1) + ":\nTraining Videos: {" + train + "}\nTest Videos: {" + test + "}\n\n";
    }
    writeText(videos + "dyntexExperimentalSetup.txt", trials);

    Bufferer vec(videos + "list.vec", std::ios::out | std::ios::binary);
    vec.write("list", names);
    vec.close();
    std::cout << "heron tree with " << names.size() << " videos in " << root << std::endl;
    return 0;
}

const dtgen::Subcommand heron("heron", "<folder> [--textures T] [--size S]", runHeron);

}  // namespace
