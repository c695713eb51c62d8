// The experiments' folder probe: a folder is made and written once, and what killed probes
// left there goes.
#include "demos/common/outputFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/EndedProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

// A probe is named after its process; a run killed while probing leaves it. The next probe
// of the folder removes such files of ended processes, and nothing else.
TEST(OutputFolder, ProbeRemovesWhatKilledProbesLeft) {
    dttest::TempDir tmp;
    const std::string folder = tmp.file("basedtm");
    fs::create_directory(folder);
    const std::string ended = std::to_string(dttest::endedProcessId());
    const std::string left = ".write-test-" + ended;
    // A running process's probe (process 1 runs as long as the system does), and files of a
    // user's with names like a probe's.
    const std::vector<std::string> kept = {".write-test-1", ".write-test-", ".write-test-0" + ended,
                                           ".write-test-" + ended + ".bak", "write-test-" + ended, "v.dtm"};
    for (const std::string& name : kept) std::ofstream(folder + "/" + name) << "x";
    std::ofstream(folder + "/" + left) << "probe";

    demos::probeOutputFolder(folder);
    EXPECT_FALSE(fs::exists(folder + "/" + left));
    for (const std::string& name : kept) EXPECT_TRUE(fs::is_regular_file(folder + "/" + name)) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}),
              static_cast<long>(kept.size()));
}
