// Text outputs appear whole or not at all.
#include "utils/textFile.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>

#include "support/RecordBytes.h"
#include "support/TempDir.h"

namespace {

std::string readAll(const std::string& path) { return dttest::readFileBytes(path); }

}  // namespace

TEST(TextFile, ReplacesTheFileWhole) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.txt");
    writeTextFile(path, "first\nversion\n");
    EXPECT_EQ(readAll(path), "first\nversion\n");
    writeTextFile(path, "second\n");
    EXPECT_EQ(readAll(path), "second\n");
    writeTextFile(path, "");
    EXPECT_EQ(readAll(path), "");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(TextFile, FailureNamesTheFileAndLeavesNothing) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("missing/a.txt");
    try {
        writeTextFile(path, "x");
        ADD_FAILURE() << "written into a missing folder";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "cannot open " + path + ".tmp for writing: No such file or directory");
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // A directory in the way of the rename: the old target stays, the temporary goes.
    const std::string dir = tmp.file("d");
    std::filesystem::create_directories(dir + "/inside");
    try {
        writeTextFile(dir, "x");
        ADD_FAILURE() << "renamed onto a directory";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "cannot rename " + dir + ".tmp to " + dir + ": Is a directory");
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/inside"));
    EXPECT_FALSE(std::filesystem::exists(dir + ".tmp"));
}
