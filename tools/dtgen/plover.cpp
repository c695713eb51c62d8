// Test data of plover: `dtgen plover` writes videos of two dynamic textures side by side
// with their ground truth; `dtgen match` scores label images against that ground truth.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "regionVideo.h"
#include "subcommand.h"
#include "video/MatVid.h"

namespace {

// Writes N videos as volume directories <folder>/NAME (one video) or <folder>/NAME0 ..
// NAME<N-1>, each with its label volume (1 left, 2 right of a boundary that moves along
// the sequence) beside it under the same path followed by "_gt".
int runPlover(const std::vector<std::string>& args) {
    if (args.empty())
        throw std::runtime_error("missing output folder");
    const std::string folder = args[0];
    const auto opts = dtgen::parseOptions(args, 1);
    const std::string name = opts.count("name") ? opts.at("name") : std::string("vid");
    const int videos = static_cast<int>(dtgen::numberOption(opts, "videos", 1));
    const int frames = static_cast<int>(dtgen::numberOption(opts, "frames", 60));
    const int rows = static_cast<int>(dtgen::numberOption(opts, "rows", 96));
    const int cols = static_cast<int>(dtgen::numberOption(opts, "cols", 128));
    const double noise = dtgen::numberOption(opts, "noise", 6.0);
    const auto seed = static_cast<uint64_t>(dtgen::numberOption(opts, "seed", 1));
    if (videos < 1 || frames < 1 || rows < 1 || cols < 1 || noise < 0)
        throw std::runtime_error("videos, frames, rows and cols must be positive and noise not negative");

    std::filesystem::create_directories(folder);
    for (int i = 0; i < videos; i++) {
        const std::string path = folder + "/" + name + (videos > 1 ? std::to_string(i) : std::string());
        const dtgen::RegionVideo rv =
            dtgen::makeRegionVideo(frames, rows, cols, dtgen::boundaryOf(i, videos, cols), noise, seed + i);
        MatVid::savedat(path, rv.video, "unsigned_1", "", "");
        MatVid::savedat(path + "_gt", rv.truth, "unsigned_1", "", "");
        std::cout << "wrote " << path << " (" << frames << " x " << rows << " x " << cols << ") and " << path
                  << "_gt" << std::endl;
    }
    return 0;
}

// Pixel counts of (truth label, predicted grey level) pairs and the best share of matching
// pixels over one-to-one renamings of the truth labels.
struct Confusion {
    std::map<int, std::map<int, long>> count;
    long total = 0;

    double bestMatch() const {
        std::vector<int> truths;
        for (const auto& t : count)
            truths.push_back(t.first);
        std::vector<int> used;
        return total == 0 ? 0.0 : static_cast<double>(search(truths, 0, used)) / total;
    }

private:
    // Exhaustive search: the truth volumes have two or three labels.
    long search(const std::vector<int>& truths, size_t k, std::vector<int>& used) const {
        if (k == truths.size())
            return 0;
        long best = search(truths, k + 1, used);  // truth label k matched by no grey level
        for (const auto& p : count.at(truths[k])) {
            if (std::find(used.begin(), used.end(), p.first) != used.end())
                continue;
            used.push_back(p.first);
            best = std::max(best, p.second + search(truths, k + 1, used));
            used.pop_back();
        }
        return best;
    }
};

// Compares the label images of one video (PNG, one per frame, in name order) with its
// ground-truth volume and prints the share of matching pixels, overall and for pixels
// whose whole (2 margin + 1)^2 neighbourhood has one truth label.
int runMatch(const std::vector<std::string>& args) {
    if (args.size() < 2)
        throw std::runtime_error("needs a truth volume and a label image folder");
    const std::string truthPath = args[0], labelFolder = args[1];
    const int margin = static_cast<int>(dtgen::numberOption(dtgen::parseOptions(args, 2), "margin", 4));
    if (margin < 0)
        throw std::runtime_error("--margin must not be negative");

    const cv::Mat truth = MatVid::loaddat(truthPath, "t");
    std::vector<std::string> images;
    for (const auto& entry : std::filesystem::directory_iterator(labelFolder))
        if (entry.path().extension() == ".png")
            images.push_back(entry.path().string());
    std::sort(images.begin(), images.end());
    if (static_cast<int>(images.size()) != truth.size[0])
        throw std::runtime_error(labelFolder + " holds " + std::to_string(images.size()) + " label images, " +
                                 truthPath + " has " + std::to_string(truth.size[0]) + " frames");

    const cv::Mat box = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * margin + 1, 2 * margin + 1));
    Confusion all, interior;
    for (int f = 0; f < truth.size[0]; f++) {
        const cv::Mat t = MatVid::frame(truth, f);
        const cv::Mat img = cv::imread(images[f], cv::IMREAD_GRAYSCALE);
        if (img.size() != t.size())
            throw std::runtime_error(images[f] + " does not have the frame size of " + truthPath);
        cv::Mat lo, hi;
        cv::erode(t, lo, box, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        cv::dilate(t, hi, box, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        for (int y = 0; y < t.rows; y++)
            for (int x = 0; x < t.cols; x++) {
                const int tl = t.at<uchar>(y, x), grey = img.at<uchar>(y, x);
                all.count[tl][grey]++;
                all.total++;
                if (lo.at<uchar>(y, x) == hi.at<uchar>(y, x)) {
                    interior.count[tl][grey]++;
                    interior.total++;
                }
            }
    }
    std::cout.setf(std::ios::fixed);
    std::cout.precision(2);
    std::cout << "match with ground truth: " << 100.0 * all.bestMatch() << "% of all pixels, "
              << 100.0 * interior.bestMatch() << "% of the pixels farther than " << margin
              << " from a region boundary (" << images.size() << " frames)" << std::endl;
    return 0;
}

const dtgen::Subcommand plover("plover",
                               "<folder> [--name NAME] [--videos N] [--frames F] [--rows R] [--cols C] "
                               "[--noise SIGMA] [--seed S]",
                               runPlover);
const dtgen::Subcommand match("match", "<truth volume> <label image folder> [--margin M]", runMatch);

}  // namespace
