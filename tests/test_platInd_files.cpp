#include "platInd/platInd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
