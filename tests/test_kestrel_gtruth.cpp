// The ground-truth reader of kestrel: field splitting, skipped blank lines, carriage
// returns, and the rows it refuses with the file and line named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "demos/kestrel/gtruth.h"
#include "support/CvErrorCheck.h"
#include "support/TempDir.h"

namespace {

using Fields = std::vector<std::string>;

Fields splitLine(const dttest::TempDir& dir, const std::string& text) {
    const std::string path = dir.file("line.txt");
    std::ofstream(path, std::ios::binary) << text;
    std::ifstream in(path);
    return getNextLineAndSplitIntoTokens(in);
}

TEST(KestrelGtruth, SplitsOneLineAtCommas) {
    dttest::TempDir dir;
    const struct {
        const char* text;
        Fields fields;
    } cases[] = {
        {"1,x,2,a,b,c\n", {"1", "x", "2", "a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b"}},          // the empty field after a final comma is dropped
        {",a", {"", "a"}},
        {"3,0,1,a,b,\n", {"3", "0", "1", "a", "b"}},
        {"1,0,1,a,b,c\r\n", {"1", "0", "1", "a", "b", "c"}},  // carriage return dropped
        {"\n", {}},
        {"", {}},
        {"1 ,0, 2\nnext", {"1 ", "0", " 2"}},  // blanks are kept; only the first line is read
    };
    for (const auto& c : cases) EXPECT_EQ(splitLine(dir, c.text), c.fields) << c.text;
}

TEST(KestrelGtruth, ReadsRowsSkippingBlankLines) {
    dttest::TempDir dir;
    const std::vector<std::string> rowsWanted = {"1,0,1,a,b,c", "9,x,2,d,e,f", "4,,1,g,h,i"};
    const struct {
        const char* name;
        std::string text;
    } files[] = {
        {"no final line feed", "1,0,1,a,b,c\n9,x,2,d,e,f\n4,,1,g,h,i"},
        {"final line feed", "1,0,1,a,b,c\n9,x,2,d,e,f\n4,,1,g,h,i\n"},
        {"carriage returns", "1,0,1,a,b,c\r\n9,x,2,d,e,f\r\n4,,1,g,h,i\r\n"},
        {"blank lines", "\n1,0,1,a,b,c\n\n9,x,2,d,e,f\r\n\r\n4,,1,g,h,i\n\n"},
    };
    for (const auto& f : files) {
        const std::string path = dir.file("gtruth.txt");
        std::ofstream(path, std::ios::binary) << f.text;
        const GtruthRows rows = readGtruthFile(path);
        ASSERT_EQ(rows.size(), 3u) << f.name;
        EXPECT_EQ(rows[0], (Fields{"1", "0", "1", "a", "b", "c"})) << f.name;
        EXPECT_EQ(rows[2], (Fields{"4", "", "1", "g", "h", "i"})) << f.name;
        EXPECT_EQ(videoStem(rows[1]), "d_e_f");
        EXPECT_EQ(classOf(rows[1]), 9);
        EXPECT_TRUE(isTrainingRow(rows[0]));
        EXPECT_TRUE(isTestRow(rows[1]));
        EXPECT_EQ(countTrainingRows(rows), 2);
    }
    std::ofstream(dir.file("empty.txt"));
    EXPECT_TRUE(readGtruthFile(dir.file("empty.txt")).empty());
}

TEST(KestrelGtruth, RefusesBadRowsNamingFileAndLine) {
    dttest::TempDir dir;
    const struct {
        std::string text;
        std::string expected;  // part of the message
    } cases[] = {
        {"1,0,1,a,b,c\n3,0,1,a,b,\n", "line 2: expected 6 comma-separated fields, found 5"},
        {"1,0,1,a,b,c\n,,,\n", "line 2: expected 6"},
        {"0,0,1,a,b,c\n", "line 1: class field \"0\""},
        {"10,0,1,a,b,c\n", "line 1: class field \"10\""},
        {"x,0,1,a,b,c\n", "line 1: class field \"x\""},
        {" 3,0,1,a,b,c\n", "line 1: class field \" 3\""},
        {"\n\n1,0,1 ,a,b,c\n", "line 3: split field \"1 \""},
        {"1,0,3,a,b,c\n", "line 1: split field \"3\""},
        {"1,0,,a,b,c\n", "line 1: split field \"\""},
        {"6abc,0,1,a,b,c\n", "line 1: class field \"6abc\""},
        {"5.9,0,1,a,b,c\n", "line 1: class field \"5.9\""},
        // A video listed twice, also once for training and once for test, and two folders
        // whose names join to the same stem: their files would be shared.
        {"1,0,1,a,b,c\n1,0,1,a,b,c\n", "line 2: video a_b_c is already listed on line 1"},
        {"\n1,0,1,a,b,c\n2,0,2,d,e,f\n\n1,0,2,a,b,c\n", "line 5: video a_b_c is already listed on line 2"},
        {"1,0,1,a_b,c,d\n1,0,2,a,b_c,d\n", "line 2: video a_b_c_d is already listed on line 1"},
        // The path fields name folders under videos/ and the video's files: a path would
        // lead out of the tree.
        {"1,0,1,a,b,c\n1,0,2,..,b,c\n", "line 2: path field 4 \"..\" is not a plain name"},
        {"1,0,1,a,.,c\n", "line 1: path field 5 \".\" is not a plain name"},
        {"1,0,1,a,b,../../x\n", "line 1: path field 6 \"../../x\" is not a plain name"},
        {"1,0,1,a,,c\n", "line 1: path field 5 \"\" is not a plain name"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("bad.txt");
        std::ofstream(path, std::ios::binary) << c.text;
        EXPECT_TRUE(dttest::raisesCvError([&] { readGtruthFile(path); }, dttest::kAnyCode,
                                          dttest::containing(path, c.expected)))
            << c.text;
    }
    const std::string missing = dir.file("missing.txt");
    EXPECT_TRUE(dttest::raisesCvError([&] { readGtruthFile(missing); }, dttest::kAnyCode,
                                      dttest::containing("cannot open ground-truth file " + missing)));
}

// A folder given as a ground-truth file would read as a file without rows ("no training
// video"), and a named pipe would make the program wait for a writer: both are refused by
// name, unopened.
TEST(KestrelGtruth, RefusesWhatIsNotARegularFile) {
    dttest::TempDir dir;
    const std::string pipe = dir.file("gtruth1.txt"), folder = dir.file("gtruth2.txt");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    EXPECT_TRUE(dttest::raisesCvError([&] { readGtruthFile(folder); }, dttest::kAnyCode,
                                      folder + " is a folder, not a regular file"));
    EXPECT_TRUE(dttest::raisesCvError([&] { readGtruthFile(pipe); }, dttest::kAnyCode,
                                      pipe + " is not a regular file (a named pipe or a device)"));
}

}  // namespace
