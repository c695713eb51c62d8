#include "platInd/platInd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "support/TempDir.h"

using dttest::TempDir;

TEST(PlatInd, MakedirCreatesOneLevelOnly) {
    TempDir tmp;
    EXPECT_EQ(PlatInd::makedir(tmp.file("a")), 0);
    EXPECT_EQ(PlatInd::makedir(tmp.file("a")), -1) << "existing directory";
    EXPECT_EQ(PlatInd::makedir(tmp.file("missing/b")), -1) << "parent missing";
    struct stat st {};
    EXPECT_NE(stat(tmp.file("missing").c_str(), &st), 0);
}

TEST(PlatInd, FexistNeedsAReadableFile) {
    TempDir tmp;
    std::ofstream(tmp.file("f.txt")) << "x";
    EXPECT_TRUE(PlatInd::fexist(tmp.file("f.txt")));
    EXPECT_FALSE(PlatInd::fexist(tmp.file("nothing.txt")));
    chmod(tmp.file("f.txt").c_str(), 0);
    if (geteuid() != 0) {  // root reads anything
        EXPECT_FALSE(PlatInd::fexist(tmp.file("f.txt")));
    }
}

TEST(PlatInd, ListsSubdirectoriesAfterExistingEntries) {
    TempDir tmp;
    std::ofstream(tmp.file("a.txt")) << "a";
    std::ofstream(tmp.file("b.txt")) << "b";
    PlatInd::makedir(tmp.file("x"));
    PlatInd::makedir(tmp.file("y"));
    std::vector<std::string> files{"kept"};
    ASSERT_EQ(PlatInd::getDirList(tmp.path(), files), 0);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], "kept");
    std::vector<std::string> found(files.begin() + 1, files.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"x", "y"}));

    std::vector<std::string> none{"kept"};
    EXPECT_EQ(PlatInd::getDirList(tmp.file("missing"), none), -1);
    EXPECT_EQ(none, std::vector<std::string>{"kept"});
    EXPECT_EQ(PlatInd::getDirList(tmp.file("x"), none), 0);
    EXPECT_EQ(none.size(), 1u);
}

// What a path names is found without opening it: a named pipe would hold an open.
TEST(PlatInd, PathKindDoesNotOpenThePath) {
    TempDir tmp;
    std::ofstream(tmp.file("plain")) << "x";
    ASSERT_EQ(mkfifo(tmp.file("pipe").c_str(), 0600), 0);
    EXPECT_EQ(PlatInd::pathKind(tmp.file("plain")), PlatInd::PathKind::regularFile);
    EXPECT_EQ(PlatInd::pathKind(tmp.path()), PlatInd::PathKind::directory);
    EXPECT_EQ(PlatInd::pathKind(tmp.file("pipe")), PlatInd::PathKind::other);
    EXPECT_EQ(PlatInd::pathKind(tmp.file("none")), PlatInd::PathKind::missing);
}

// A lock is one holder's: a second open of the same file is refused at once (without
// waiting) until the first lets go; a file that cannot be made is a different failure.
TEST(PlatInd, LockFileHasOneHolderAtATime) {
    TempDir tmp;
    const std::string path = tmp.file("run.lock");
    const int first = PlatInd::lockFile(path);
    ASSERT_GE(first, 0);
    EXPECT_EQ(PlatInd::lockFile(path), -1);
    PlatInd::unlockFile(first);
    const int again = PlatInd::lockFile(path);
    EXPECT_GE(again, 0);
    PlatInd::unlockFile(again);
    EXPECT_EQ(PlatInd::lockFile(tmp.file("no/such/run.lock")), -2);
    EXPECT_EQ(errno, ENOENT);
}
