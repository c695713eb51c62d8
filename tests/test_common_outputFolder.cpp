// The experiments' folder probe: a folder is made and written once, and what killed probes
// left there goes.
#include "demos/common/outputFolder.h"
#include "demos/common/stageLog.h"
#include "platInd/platInd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ChildPidNamespace.h"
#include "support/CvErrorCheck.h"
#include "support/EndedProcess.h"
#include "support/RecordBytes.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

// A probe is named after its process; a run killed while probing leaves it. The next probe
// of the folder removes such files of ended processes, and nothing else.
TEST(OutputFolder, ProbeRemovesWhatKilledProbesLeft) {
    if (!PlatInd::seesEveryProcess()) GTEST_SKIP() << "in a child PID namespace, where probes of ended runs are kept";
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

// Whoever can write in the folder can plant a link under the name of the probe, leading to a
// file of another user's. The probe is made anew: the folder is found writable, and the file
// the link leads to is untouched. Nor does a probe in a child PID namespace (a container)
// remove the probe of a run outside it, whose process it cannot see.
TEST(OutputFolder, ProbeFollowsNoLinkAndKeepsProbesOfUnseenRuns) {
    dttest::TempDir tmp;
    const std::string folder = tmp.file("basedtm"), victim = tmp.file("victim");
    fs::create_directory(folder);
    std::ofstream(victim) << "victim";
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    const std::string mine = folder + "/.write-test-" + std::to_string(getpid());
    fs::create_symlink(victim, mine);
    demos::probeOutputFolder(folder);
    EXPECT_EQ(dttest::readFileBytes(victim), "victim");
    EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));

    std::ofstream(mine) << "probe";  // this process's, as a run outside the namespace has it
    if (!dttest::runInChildPidNamespace([&] { demos::probeOutputFolder(folder); }))
        GTEST_SKIP() << "no child PID namespace can be made here";
    EXPECT_EQ(dttest::readFileBytes(mine), "probe");
}

// An output folder kept elsewhere through a symbolic link of the runner's is probed where the
// link leads; one that another user made is refused before anything is written, naming the
// link and its owner. Links of another user's are made by root.
TEST(OutputFolder, ProbeFollowsOnlyLinksOfTheRunnerOrRoot) {
    dttest::TempDir tmp;
    const std::string elsewhere = tmp.file("elsewhere"), folder = tmp.file("basedtm");
    fs::create_directory(elsewhere);
    fs::create_directory_symlink("elsewhere", folder);
    // The probe leaves nothing behind: that it was written shows in the folder's time.
    const auto past = fs::last_write_time(elsewhere) - std::chrono::hours(1);
    fs::last_write_time(elsewhere, past);
    demos::probeOutputFolder(folder + "/");
    EXPECT_NE(fs::last_write_time(elsewhere), past);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(folder));

    if (geteuid() != 0) GTEST_SKIP() << "links of another user's are made by root";
    ASSERT_EQ(lchown(folder.c_str(), 65534, 65534), 0);
    fs::last_write_time(elsewhere, past);
    EXPECT_CV_ERROR(demos::probeOutputFolder(folder + "/"), dttest::kAnyCode,
                    "the folder " + folder + " is a symbolic link of user nobody (uid 65534), who is neither the "
                    "user running this program nor root: it is not followed; remove it, or make the link yourself");
    EXPECT_EQ(fs::last_write_time(elsewhere), past);
}

// The stage log is written anew at every run, at a fixed name in the tree: a link planted
// there leads nowhere, and the log is a file of the run's.
TEST(StageLogFile, FollowsNoPlantedLink) {
    dttest::TempDir tmp;
    const std::string victim = tmp.file("victim"), log = tmp.file("log.txt");
    std::ofstream(victim) << "victim";
    fs::create_symlink(victim, log);
    {
        dttest::StdoutCapture out;
        demos::StageLog stages(log);
        stages.stamp("Start: ");
    }
    EXPECT_EQ(dttest::readFileBytes(victim), "victim");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    EXPECT_EQ(dttest::readFileBytes(log).rfind("Start: ", 0), 0u);
}
