// `dtgen wren <folder>`: the input of wren, <folder>/HEM/47fa110.dtm, a mixture of 16
// dynamic textures learned by the library from the patches of a generated video that shows
// four wave textures in vertical bands. The video is kept beside it as the volume directory
// <folder>/HEM/47fa110_video, so the mixture can be learned again from the same frames.
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bufferer/Bufferer.h"
#include "dytex/VidSegm.h"
#include "regionVideo.h"
#include "subcommand.h"
#include "video/MatVid.h"

namespace {

// Small enough that generating and reducing take seconds: 240 patches of 5 x 5 pixels and
// 10 frames, modelled with 3 state dimensions.
constexpr int kFrames = 30, kRows = 24, kCols = 48;
constexpr double kGrain = 3.0;
constexpr int kWinXY = 5, kWinZ = 10, kStepXY = 4, kStepZ = 10;
constexpr int kComponents = 16, kStates = 3;
constexpr double kReg = 1.0;

// Textures that differ in temporal frequency, spatial frequency and direction.
const std::vector<dtgen::Wave> kWaves = {
    {0.90, 0.00, 0.35, 50.0},
    {0.00, 1.10, 1.30, 50.0},
    {0.60, -0.60, 0.70, 50.0},
    {-0.40, 1.40, 2.20, 50.0},
};

int runWren(const std::vector<std::string>& args) {
    if (args.empty())
        throw std::runtime_error("missing output folder");
    const std::string folder = args[0] + "/HEM/";
    const auto seed = static_cast<uint64_t>(dtgen::numberOption(dtgen::parseOptions(args, 1), "seed", 1));
    std::filesystem::create_directories(folder);

    cv::RNG rng(seed);
    const std::string videoPath = folder + "47fa110_video";
    MatVid::savedat(videoPath, dtgen::bandVideo(kWaves, kFrames, kRows, kCols, kGrain, rng), "unsigned_1", "dtgen wren",
                    "");

    VidSegm segm(kWinXY, kWinZ, kStepXY, kStepZ, PatchOptions::NORM_NONE, 0.0, kComponents, kStates, kReg, 0, 0);
    segm.learnDTM(videoPath, false);

    const std::string dtmPath = folder + "47fa110.dtm";
    Bufferer out(dtmPath, std::ios::out | std::ios::binary);
    out.write(segm.dtm);
    out.close();
    std::cout << "wrote " << dtmPath << " (" << segm.dtm.dt.size() << " components learned from " << videoPath
              << ")" << std::endl;
    return 0;
}

const dtgen::Subcommand wren("wren", "<folder> [--seed S]", runWren);

}  // namespace
