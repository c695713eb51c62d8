// libFuzzer target for the container reader. The first input byte picks a reader, the
// rest is the container file. Every input must end in a clean read or a cv::Exception;
// the sanitizers and libFuzzer's memory limit catch everything else.
//
// With DTCORE_FUZZ_SEEDS=<dir> set, the target first writes a seed container for each
// reader into <dir>, so the corpus is built from the current writers.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bufferer/Bufferer.h"
#include "dytex/Dytex.h"
#include "dytex/DytexMix.h"
#include "support/BuffererSample.h"
#include "video/PatchExtractor.h"

namespace {

std::string scratchPath() {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/dtcore-fuzz-" + std::to_string(getpid()) + ".bin";
}

void readMixture(Bufferer& b) {
    DytexMix mix;
    b.read(mix);
}

void writeMixture(Bufferer& b) {
    DytexOptions opt(2, 3, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    Dytex d(opt);
    for (cv::Mat* m : {&d.Ymean, &d.A, &d.C, &d.mu0, &d.R.mtx, &d.Q.mtx, &d.S0.mtx}) m->setTo(0.5);
    DytexMix mix(opt);
    mix.dt = {d, d};
    mix.alpha = {0.5, 0.5};
    mix.classes = {1, 2};
    b.write(mix);
}

void readExtractor(Bufferer& b) {
    PatchExtractor pe;
    b.read(pe);
}

void writeExtractor(Bufferer& b) {
    PatchExtractor pe(PatchOptions(2, 2, 2, 2, PatchOptions::NORM_ZM, 0.0, 0), 2, 4);
    const int sz[3] = {2, 2, 4};
    pe.addFrames(cv::Mat(3, sz, CV_64F, cv::Scalar(1.5)));
    b.write(pe);
}

struct Reader {
    void (*read)(Bufferer&);
    void (*write)(Bufferer&);
};

const Reader kReaders[] = {
    {dttest::readSample, dttest::writeSample},
    {readMixture, writeMixture},
    {readExtractor, writeExtractor},
};
const size_t kNumReaders = sizeof(kReaders) / sizeof(kReaders[0]);

void writeSeeds(const std::string& dir) {
    const std::string tmp = scratchPath();
    for (size_t i = 0; i < kNumReaders; ++i) {
        {
            Bufferer b(tmp, std::ios::out | std::ios::binary);
            kReaders[i].write(b);
            b.close();
        }
        std::ifstream in(tmp, std::ios::binary);
        std::ofstream out(dir + "/seed" + std::to_string(i), std::ios::binary);
        out.put(static_cast<char>(i));
        out << in.rdbuf();
    }
    std::remove(tmp.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("DTCORE_FUZZ_SEEDS")) writeSeeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::string path = scratchPath();
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    try {
        Bufferer b(path, std::ios::in | std::ios::binary);
        kReaders[data[0] % kNumReaders].read(b);
        b.close();
    } catch (const cv::Exception&) {
    }
    return 0;
}
