// Text outputs appear whole or not at all.
#include "utils/textFile.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>

#include "support/CvErrorCheck.h"
#include "support/RecordBytes.h"
#include "support/TempDir.h"

// Three writes in a row replace the whole contents each time, the empty text included, and none
// leaves the "path.tmp" name beside the file, which the failure test below shows is where the text
// is written first.
TEST(TextFile, ReplacesTheFileWhole) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.txt");
    writeTextFile(path, "first\nversion\n");
    EXPECT_EQ(dttest::readFileBytes(path), "first\nversion\n");
    writeTextFile(path, "second\n");
    EXPECT_EQ(dttest::readFileBytes(path), "second\n");
    writeTextFile(path, "");
    EXPECT_EQ(dttest::readFileBytes(path), "");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// With the parent folder missing, the first step, opening "path.tmp", already fails, so the
// message names the temporary and the target is never created.
TEST(TextFile, FailureNamesTheFileAndLeavesNothing) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("missing/a.txt");
    EXPECT_CV_ERROR(writeTextFile(path, "x"), dttest::kAnyCode,
                    "cannot open " + path + ".tmp for writing: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(path));

    // A directory in the way of the rename: the old target stays, the temporary goes.
    const std::string dir = tmp.file("d");
    // The entry inside lets the test see afterwards that the directory itself survived the failed
    // rename, not merely some directory at that name.
    std::filesystem::create_directories(dir + "/inside");
    EXPECT_CV_ERROR(writeTextFile(dir, "x"), dttest::kAnyCode,
                    "cannot rename " + dir + ".tmp to " + dir + ": Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/inside"));
    EXPECT_FALSE(std::filesystem::exists(dir + ".tmp"));
}
