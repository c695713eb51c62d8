// Files written whole or not at all, with every failure reported: a full disk included.
#include "utils/atomicFile.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>

#include "support/CvErrorCheck.h"
#include "support/RecordBytes.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

TEST(AtomicFile, WritesEveryByteAndReplacesTheFileWhole) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.png");
    const std::string bytes("\x89PNG\r\n\x1a\n\0\0\xff", 11);
    writeFileAtomically(path, bytes);
    EXPECT_EQ(dttest::readFileBytes(path), bytes);
    writeFileAtomically(path, "x");
    EXPECT_EQ(dttest::readFileBytes(path), "x");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Runs that share a folder write through temporary files of their own: the process id is
// part of the name, so no run renames a file another run is still writing.
TEST(AtomicFile, PerProcessTemporaryNamesCarryTheProcessId) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.png");
    EXPECT_EQ(temporaryPathFor(path, TemporaryName::fixed), path + ".tmp");
    EXPECT_EQ(temporaryPathFor(path, TemporaryName::perProcess), path + "." + std::to_string(getpid()) + ".tmp");

    // Another process's temporary file of the same target is left alone.
    const std::string other = path + ".1.tmp";
    std::ofstream(other) << "half";
    writeFileAtomically(path, "x", TemporaryName::perProcess);
    EXPECT_EQ(dttest::readFileBytes(path), "x");
    EXPECT_EQ(dttest::readFileBytes(other), "half");
    EXPECT_FALSE(fs::exists(temporaryPathFor(path, TemporaryName::perProcess)));

    // Failures name this process's file and remove it.
    if (fs::exists("/dev/full")) {
        const std::string mine = temporaryPathFor(path, TemporaryName::perProcess);
        fs::create_symlink("/dev/full", mine);
        EXPECT_CV_ERROR(writeFileAtomically(path, "y", TemporaryName::perProcess), dttest::kAnyCode,
                        "cannot write " + mine + ": No space left on device");
        EXPECT_EQ(dttest::readFileBytes(path), "x");
        EXPECT_FALSE(fs::is_symlink(mine));
    }
}

// A full disk shows only when the buffered bytes reach the system. Writing to /dev/full
// fails with ENOSPC, and the temporary file is made to lead there.
TEST(AtomicFile, FullDiskIsAnErrorAndLeavesTheOldFile) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.png");
    writeFileAtomically(path, "old");
    fs::create_symlink("/dev/full", path + ".tmp");
    EXPECT_CV_ERROR(writeFileAtomically(path, std::string(100, 'x')), dttest::kAnyCode,
                    "cannot write " + path + ".tmp: No space left on device");
    EXPECT_EQ(dttest::readFileBytes(path), "old");
    EXPECT_FALSE(fs::is_symlink(path + ".tmp"));

    // So is a single byte, which stays in the library's buffer until the close.
    fs::create_symlink("/dev/full", path + ".tmp");
    EXPECT_CV_ERROR(writeFileAtomically(path, "y"), dttest::kAnyCode,
                    "cannot write " + path + ".tmp: No space left on device");
    EXPECT_EQ(dttest::readFileBytes(path), "old");
}

// A folder that is a regular file cannot hold the file, whoever runs the test (permission
// bits would not stop root).
TEST(AtomicFile, FolderThatIsAFileIsAnError) {
    dttest::TempDir tmp;
    std::ofstream(tmp.file("plain")) << "not a folder";
    const std::string path = tmp.file("plain/a.png");
    EXPECT_CV_ERROR(writeFileAtomically(path, "x"), dttest::kAnyCode,
                    "cannot open " + path + ".tmp for writing: Not a directory");
    EXPECT_EQ(dttest::readFileBytes(tmp.file("plain")), "not a folder");
}
