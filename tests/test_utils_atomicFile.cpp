// Files written whole or not at all, with every failure reported: a full disk included.
#include "utils/atomicFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bufferer/Bufferer.h"
#include "support/CvErrorCheck.h"
#include "support/FileSizeLimit.h"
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
    {
        const std::string mine = temporaryPathFor(path, TemporaryName::perProcess);
        dttest::FileSizeLimit full(0);
        EXPECT_CV_ERROR(writeFileAtomically(path, "y", TemporaryName::perProcess), dttest::kAnyCode,
                        "cannot write " + mine + ": File too large");
        EXPECT_FALSE(fs::exists(mine));
    }
    EXPECT_EQ(dttest::readFileBytes(path), "x");
}

// A full disk shows only when the buffered bytes reach the system. A file size limit makes
// the writes fail as a full disk does.
TEST(AtomicFile, FullDiskIsAnErrorAndLeavesTheOldFile) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.png");
    writeFileAtomically(path, "old");
    {
        dttest::FileSizeLimit full(10);
        EXPECT_CV_ERROR(writeFileAtomically(path, std::string(100, 'x')), dttest::kAnyCode,
                        "cannot write " + path + ".tmp: File too large");
    }
    EXPECT_EQ(dttest::readFileBytes(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // So is a single byte, which stays in the library's buffer until the close.
    {
        dttest::FileSizeLimit full(0);
        EXPECT_CV_ERROR(writeFileAtomically(path, "y"), dttest::kAnyCode,
                        "cannot write " + path + ".tmp: File too large");
    }
    EXPECT_EQ(dttest::readFileBytes(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Whoever can write in an output folder can plant a link under the name of a temporary file
// that a run is about to write, leading to a file of another user's (or to a name where a
// file would be made). Every kind of temporary is made anew by the run: the run writes its
// file, and what the link leads to is untouched.
TEST(AtomicFile, PlantedLinksAtTemporariesAreNotFollowed) {
    dttest::TempDir tmp;
    fs::create_directory(tmp.file("out"));
    fs::create_directory(tmp.file("elsewhere"));
    const std::string victim = tmp.file("elsewhere/victim"), absent = tmp.file("elsewhere/absent");
    const std::string pid = std::to_string(getpid());
    const int held = open(tmp.file("out").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    const WriteFolder folder(held, "out/");
    const struct {
        const char* what;
        const char* target;
        std::string temporary;
        std::function<void(const std::string& target)> write;
        std::string written;
    } cases[] = {
        {"a file's fixed temporary", "a.txt", "a.txt.tmp",
         [](const std::string& t) { writeFileAtomically(t, "new"); }, "new"},
        {"a file's temporary named for the process", "a.png", "a.png." + pid + ".tmp",
         [](const std::string& t) { writeFileAtomically(t, "new", TemporaryName::perProcess); }, "new"},
        {"a container's fixed temporary", "m.dtm", "m.dtm.tmp",
         [](const std::string& t) {
             Bufferer b(t, std::ios::out | std::ios::binary);
             b.write("k", 3);
             b.close();
         },
         dttest::intRecord("k", 3)},
        {"a container's temporary named for the process", "train.dtm", "train.dtm." + pid + ".tmp",
         [&folder](const std::string&) {
             Bufferer b(folder, "train.dtm", TemporaryName::perProcess);
             b.write("k", 3);
             b.close();
         },
         dttest::intRecord("k", 3)},
        {"an image's temporary in a held folder", "v.png", "v.png." + pid + ".tmp",
         [&folder](const std::string&) { writeFileAtomically(folder, "v.png", "png", TemporaryName::perProcess); },
         "png"},
    };
    for (const auto& c : cases) {
        for (const std::string& leadsTo : {victim, absent}) {
            SCOPED_TRACE(std::string(c.what) + " leading to " + leadsTo);
            std::ofstream(victim) << "victim";
            fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
            fs::remove(absent);
            const std::string target = tmp.file(std::string("out/") + c.target);
            fs::create_symlink(leadsTo, tmp.file("out/" + c.temporary));
            c.write(target);
            EXPECT_EQ(dttest::readFileBytes(target), c.written);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            EXPECT_EQ(dttest::readFileBytes(victim), "victim");
            EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("out/" + c.temporary))));
            fs::remove(target);
        }
    }
    close(held);
}

// A target that is a link is not replaced, nor written through: the run stops naming it, and
// leaves no temporary. A link in place of a folder that files go into is refused likewise.
TEST(AtomicFile, TargetThatIsALinkStopsTheWrite) {
    dttest::TempDir tmp;
    const std::string victim = tmp.file("victim"), target = tmp.file("a.txt");
    std::ofstream(victim) << "victim";
    fs::create_symlink(victim, target);
    EXPECT_CV_ERROR(writeFileAtomically(target, "new"), dttest::kAnyCode,
                    "cannot rename " + target + ".tmp to " + target + ": " + target +
                        " is a symbolic link, which is not replaced; remove it");
    EXPECT_TRUE(dttest::raisesCvError([&] {
        Bufferer b(target, std::ios::out | std::ios::binary);
        b.write("k", 3);
        b.close();
    }, dttest::kAnyCode, dttest::containing("Cannot move the written container onto its target: " + target +
                                           " is a symbolic link")));
    EXPECT_EQ(dttest::readFileBytes(victim), "victim");
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".tmp")));

    fs::create_directory(tmp.file("elsewhere"));
    fs::create_directory_symlink(tmp.file("elsewhere"), tmp.file("1_segm"));
    EXPECT_TRUE(dttest::raisesCvError([&] { subfolder(WriteFolder(tmp.path() + "/"), "1_segm"); }, dttest::kAnyCode,
                              dttest::containing("cannot make or open the folder " + tmp.file("1_segm") + ": ")));
    EXPECT_TRUE(fs::is_empty(tmp.file("elsewhere")));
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
