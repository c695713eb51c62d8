// Files written whole or not at all, with every failure reported: a full disk included.
#include "utils/atomicFile.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>

#include "support/RecordBytes.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) { return dttest::readFileBytes(path); }

// The message of the error `write` raises; fails the test when it raises none.
template <typename Write>
std::string errorOf(Write write) {
    try {
        write();
    } catch (const cv::Exception& e) {
        return e.err;
    }
    ADD_FAILURE() << "no error raised";
    return "";
}

}  // namespace

TEST(AtomicFile, WritesEveryByteAndReplacesTheFileWhole) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.png");
    const std::string bytes("\x89PNG\r\n\x1a\n\0\0\xff", 11);
    writeFileAtomically(path, bytes);
    EXPECT_EQ(readAll(path), bytes);
    writeFileAtomically(path, "x");
    EXPECT_EQ(readAll(path), "x");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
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
    EXPECT_EQ(errorOf([&] { writeFileAtomically(path, std::string(100, 'x')); }),
              "cannot write " + path + ".tmp: No space left on device");
    EXPECT_EQ(readAll(path), "old");
    EXPECT_FALSE(fs::is_symlink(path + ".tmp"));

    // So is a single byte, which stays in the library's buffer until the close.
    fs::create_symlink("/dev/full", path + ".tmp");
    EXPECT_EQ(errorOf([&] { writeFileAtomically(path, "y"); }),
              "cannot write " + path + ".tmp: No space left on device");
    EXPECT_EQ(readAll(path), "old");
}

// A folder that is a regular file cannot hold the file, whoever runs the test (permission
// bits would not stop root).
TEST(AtomicFile, FolderThatIsAFileIsAnError) {
    dttest::TempDir tmp;
    std::ofstream(tmp.file("plain")) << "not a folder";
    const std::string path = tmp.file("plain/a.png");
    EXPECT_EQ(errorOf([&] { writeFileAtomically(path, "x"); }),
              "cannot open " + path + ".tmp for writing: Not a directory");
    EXPECT_EQ(readAll(tmp.file("plain")), "not a folder");
}
