// Readers of the ground-truth and trial files, and the checks made before any learning.
#include "demos/heron/heronFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bufferer/Bufferer.h"
#include "support/CvErrorCheck.h"
#include "support/TempDir.h"

using dttest::TempDir;
using Names = std::vector<std::string>;

namespace {

// Writes in binary mode so that "\r" bytes reach the readers unchanged. The stream is a temporary,
// so it is flushed and closed at the end of this statement, before any reader opens the file.
std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The message of the error `fn` raises ("" when none), of the code the readers use.
std::string errorOf(const std::function<void()>& fn) { return dttest::raisedMessage(fn, cv::Error::StsBackTrace); }

// Five trial blocks; trial i trains on video i and tests on the others of 1..5.
std::string fiveTrials() {
    // Trial i's block is three lines; for i = 2 it reads "Trial-2:\nTraining: {2}\nTest: {1, 3, 4,
    // 5}\n". The numbers are 1-based, as in the files.
    std::string text;
    for (int i = 1; i <= 5; ++i) {
        text += "Trial-" + std::to_string(i) + ":\nTraining: {" + std::to_string(i) + "}\nTest: {";
        // `first` drops the ", " before the first test number only.
        for (int j = 1, first = 1; j <= 5; ++j)
            if (j != i) text += (first ? "" : ", ") + std::to_string(j), first = 0;
        text += "}\n";
    }
    return text;
}

}  // namespace

// trim strips the space character alone, at both ends; tabs and carriage returns stay. It changes
// its argument and returns the same text.
TEST(HeronTrim, RemovesSpacesOnly) {
    const struct { std::string in, out; } cases[] = {
        {"  a b  ", "a b"}, {"a", "a"}, {"   ", ""}, {"", ""},
        {"\tx ", "\tx"}, {" x\r", "x\r"},
    };
    // Each case checks both the returned value and the string passed in.
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(trim(s), c.out) << '"' << c.in << '"';
        EXPECT_EQ(s, c.out) << "trimmed in place: \"" << c.in << '"';
    }
}

TEST(HeronGtruth, ParsesVocabularyAndVideoLines) {
    const struct {
        const char* what;
        std::string text;
        Names taglist, vlist;
        std::vector<Names> annlist;
    } cases[] = {
        {"plain lists", "header\n{a,b,c}\n\n1 v1:{a,b}\n2 v2:{c}\n",
         {"a", "b", "c"}, {"v1", "v2"}, {{"a", "b"}, {"c"}}},
        {"names are trimmed", "h\n  { a , b,c }  \n\n1 v1: { a, b }\n",
         {"a", "b", "c"}, {"v1"}, {{"a", "b"}}},
        {"carriage returns are ignored", "h\r\n{a,b}\r\n\r\n1 v1:{b, a}\r\n2 v2:{a}\r\n",
         {"a", "b"}, {"v1", "v2"}, {{"b", "a"}, {"a"}}},
        {"empty braces give no tags", "h\n{a}\n\n1 v1:{}\n2 v2:{a}\n",
         {"a"}, {"v1", "v2"}, {{}, {"a"}}},
        {"an empty line ends the videos", "h\n{a}\n\n1 v1:{a}\n\n2 v2:{a}\n",
         {"a"}, {"v1"}, {{"a"}}},
        {"a line of a carriage return alone ends them too", "h\n{a}\n\n1 v1:{a}\r\n\r\n2 v2:{a}\n",
         {"a"}, {"v1"}, {{"a"}}},
        {"no final line break", "h\n{a}\n\n1 v1:{a}", {"a"}, {"v1"}, {{"a"}}},
        {"text after the brace is ignored; a trailing comma adds nothing",
         "h\n{a,b,}\n\n1 v1:{a,}  remark, b\n", {"a", "b"}, {"v1"}, {{"a"}}},
        {"the name runs from the first space to the colon", "h\n{a}\n\n17 my video 2:{a}\n",
         {"a"}, {"my video 2"}, {{"a"}}},
        {"no videos", "h\n{a}\n\n", {"a"}, {}, {}},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so no file is left over from the case before it.
        TempDir tmp;
        Names vlist, taglist;
        std::vector<Names> annlist;
        // The outputs come in the order vlist, annlist, taglist; annlist[i] holds the tags of
        // vlist[i], in file order and with repeats kept.
        readGtruthFile(writeFile(tmp, "gt.txt", c.text), vlist, annlist, taglist);
        EXPECT_EQ(taglist, c.taglist) << c.what;
        EXPECT_EQ(vlist, c.vlist) << c.what;
        EXPECT_EQ(annlist, c.annlist) << c.what;
    }
}

// The messages name the file and the 1-based line. They are matched with find, so the text before
// or after the quoted part, such as the folder of gt.txt, is not pinned down.
TEST(HeronGtruth, MalformedInputNamesFileAndLine) {
    const struct { const char* what; std::string text, message; } cases[] = {
        {"no vocabulary line", "header only\n", "gt.txt: the file ends before its tag list"},
        {"blank vocabulary line", "h\n   \n\n1 v:{a}\n", "gt.txt, line 2: expected the tag list"},
        {"nothing after the colon", "h\n{a}\n\n1 v1:{a}\n2 v2:  \n", "gt.txt, line 5: expected the video's tags"},
        {"no colon", "h\n{a}\n\n1 v1 {a}\n", "gt.txt, line 4: expected a video name followed by ':'"},
        {"a video name twice", "h\n{a}\n\n1 v1:{a}\n2 v2:{a}\n3 v1:{a}\n",
         "gt.txt, line 6: video \"v1\" is already listed on line 4"},
        {"a tag outside the vocabulary", "h\n{a,b}\n\n1 v1:{a}\n2 v2:{b, c}\n",
         "gt.txt, line 5: tag \"c\" of video \"v2\" is not in the tag list of line 2"},
        {"tags are compared exactly", "h\n{a,b}\n\n1 v1:{A}\n", "gt.txt, line 4: tag \"A\" of video \"v1\""},
        {"an empty tag", "h\n{a,b}\n\n1 v1:{a,,b}\n", "gt.txt, line 4: tag \"\" of video \"v1\""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        Names vlist, taglist;
        std::vector<Names> annlist;
        const std::string path = writeFile(tmp, "gt.txt", c.text);
        // A failing case shows its `what`; npos means the expected part was not found in the
        // raised message, or that nothing was raised.
        EXPECT_NE(errorOf([&] { readGtruthFile(path, vlist, annlist, taglist); }).find(c.message),
                  std::string::npos)
            << c.what;
    }
    // A missing file is matched exactly: the message is only the phrase and the full path.
    TempDir tmp;
    Names vlist, taglist;
    std::vector<Names> annlist;
    EXPECT_EQ(errorOf([&] { readGtruthFile(tmp.file("none.txt"), vlist, annlist, taglist); }),
              "cannot open ground-truth file " + tmp.file("none.txt"));
}

// After the free text that comes before the first block, five "Trial-N:" blocks are read, one list
// of training and one of test numbers each. Every number comes back 0-based.
TEST(HeronTrials, ReadsFiveBlocks) {
    TempDir tmp;
    std::string text = "Experimental setup\n\n" + fiveTrials();
    // Trial 2 in the form of the data set, with surrounding spaces and carriage returns.
    const size_t at = text.find("Trial-2:"), end = text.find("Trial-3:");
    // The header may carry spaces and a "\r", the labels before the braces may differ from
    // "Training:" and "Test:", and the "notes" line after the block is not read as a list.
    text.replace(at, end - at, "   Trial-2:  \r\nTraining Videos: {1, 2,5}\r\nTest Videos: {3,4 }\r\nnotes\n");
    std::vector<std::vector<int>> train, test;
    readTrialInfo(writeFile(tmp, "trials.txt", text), train, test);
    // ASSERT, so that a wrong count stops the test before the indexing below.
    ASSERT_EQ(train.size(), 5u);
    ASSERT_EQ(test.size(), 5u);
    EXPECT_EQ(train[1], (std::vector<int>{0, 1, 4}));
    EXPECT_EQ(test[1], (std::vector<int>{2, 3}));
    // Untouched blocks convert the same way: trial 1's {1} gives {0}, and trial 5's {1, 2, 3, 4}
    // gives {0, 1, 2, 3}.
    EXPECT_EQ(train[0], (std::vector<int>{0}));
    EXPECT_EQ(test[4], (std::vector<int>{0, 1, 2, 3}));
}

// Each piece is read as a signed whole number, minus one. "+3" gives 2 and "-1" gives -2, and a
// trailing comma adds nothing. Only the first brace group of a line counts. A number past the int
// range comes back as 2147483646, which is INT_MAX minus one. readTrialInfo does not check these
// numbers against the list of videos.
TEST(HeronTrials, IdsAreWholeNumbers) {
    const struct { std::string line; std::vector<int> ids; } cases[] = {
        {"T: {}", {}}, {"T: {7}", {6}}, {"T: { +3,-1, 4 ,}", {2, -2, 3}}, {"T: {\t2\t,3}", {1, 2}},
        {"{1,2} {3}", {0, 1}}, {"T: {99999999999}", {2147483646}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::string text = fiveTrials();
        // 13 is the length of "Training: {1}", so all of trial 1's training line is replaced, and
        // any text, or none, may stand before the brace.
        text.replace(text.find("Training: {1}"), 13, c.line);
        // With the generated test list, a case such as "{\t2\t,3}" would share videos 2 and 3 with
        // it.
        text.replace(text.find("Test: {2, 3, 4, 5}"), 18, "Test: {50}");  // no overlap with the cases
        std::vector<std::vector<int>> train, test;
        readTrialInfo(writeFile(tmp, "trials.txt", text), train, test);
        EXPECT_EQ(train[0], c.ids) << c.line;
    }
}

// Each case makes a file that lacks a needed part, and only the named part of the message is
// matched.
TEST(HeronTrials, IncompleteFilesAreRefused) {
    const std::string all = fiveTrials();
    // Removes the text from the first `from` up to `to`, or up to the end when `to` is empty. Only
    // the copy `t` is changed.
    const auto without = [&](const std::string& from, const std::string& to) {
        std::string t = all;
        const size_t a = t.find(from);
        return t.erase(a, (to.empty() ? t.size() : t.find(to)) - a);
    };
    const struct { const char* what; std::string text, message; } cases[] = {
        {"a block missing", without("Trial-3:", "Trial-4:"), "no block \"Trial-3:\""},
        {"blocks out of order", without("Trial-2:", "Trial-3:") + all.substr(all.find("Trial-2:"), all.find("Trial-3:") - all.find("Trial-2:")),
         "no block \"Trial-3:\""},
        {"space before the colon", [&] { std::string t = all; return t.replace(t.find("Trial-4:"), 8, "Trial-4 :"); }(),
         "no block \"Trial-4:\""},
        {"block without test line", all.substr(0, all.rfind("Test:")), "block \"Trial-5:\" ends before its test line"},
        {"line without braces", [&] { std::string t = all; return t.replace(t.find("Training: {1}"), 13, "Training: 1"); }(),
         "trials.txt, line 2: expected a list of video numbers in braces"},
        {"empty file", "", "no block \"Trial-1:\""},
    };
    // Each case gets a fresh folder and fresh outputs, so nothing carries over from a failed case.
    for (const auto& c : cases) {
        TempDir tmp;
        std::vector<std::vector<int>> train, test;
        const std::string path = writeFile(tmp, "trials.txt", c.text);
        EXPECT_NE(errorOf([&] { readTrialInfo(path, train, test); }).find(c.message), std::string::npos) << c.what;
    }
    // The missing file is again matched exactly, with the phrase and the full path.
    TempDir tmp;
    std::vector<std::vector<int>> train, test;
    EXPECT_EQ(errorOf([&] { readTrialInfo(tmp.file("none.txt"), train, test); }),
              "cannot open trial file " + tmp.file("none.txt"));
}

// Every message here is matched in full, so the line numbers cited must match the layout described
// below.
TEST(HeronTrials, ListsThatWouldGiveWrongFiguresAreRefused) {
    // fiveTrials() puts trial i's header on line 3i - 2, its training line on 3i - 1 and
    // its test line on 3i.
    const auto edit = [](const std::string& from, const std::string& to) {
        // Only the first occurrence of `from` is replaced. Each `from` string is unique in the
        // generated text, so it picks out one line.
        std::string t = fiveTrials();
        return t.replace(t.find(from), from.size(), to);
    };
    const struct { const char* what; std::string text, message; } cases[] = {
        {"text after the digits", edit("Training: {1}", "Training: {6abc}"),
         "trials.txt, line 2: \"6abc\" is not a video number"},
        {"a decimal point", edit("Training: {3}", "Training: {3, 5.9}"),
         "trials.txt, line 8: \"5.9\" is not a video number"},
        {"no digits", edit("Test: {1, 3, 4, 5}", "Test: {1, x}"), "trials.txt, line 6: \"x\" is not a video number"},
        {"an empty piece", edit("Test: {1, 3, 4, 5}", "Test: {1,,3}"), "trials.txt, line 6: \"\" is not a video number"},
        {"an empty test list", edit("Test: {1, 2, 4, 5}", "Test: {}"), "trials.txt, line 9: trial 3 has no test video"},
        {"a test list of blanks", edit("Test: {1, 2, 4, 5}", "Test: {  }"), "trials.txt, line 9: trial 3 has no test video"},
        {"a video for training and test", edit("Test: {1, 3, 4, 5}", "Test: {1, 2, 3}"),
         "trials.txt, line 6: test video 2 of trial 2 is also one of its training videos (line 5)"},
        {"a video twice in one list", edit("Test: {1, 2, 3, 5}", "Test: {1, 3, 1}"),
         "trials.txt, line 12: video 1 is listed twice"},
        {"a video twice in a training list", edit("Training: {5}", "Training: {5, 5}"),
         "trials.txt, line 14: video 5 is listed twice"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::vector<std::vector<int>> train, test;
        const std::string path = writeFile(tmp, "trials.txt", c.text);
        // The message begins with the full path, folder and "/" included.
        EXPECT_EQ(errorOf([&] { readTrialInfo(path, train, test); }), tmp.path() + "/" + c.message) << c.what;
    }
}

// getTagVids keeps the training numbers whose annotation holds the tag, in the order of `train`
// and each once: 4, then 7, even though video 7 lists "tag" twice. Video 0 holds only "x" and is
// left out.
TEST(HeronTagVids, EachCarrierOnceInTrainingOrder) {
    std::vector<Names> annlist(8, Names{"x"});
    annlist[4] = {"y", "tag"};
    annlist[7] = {"tag", "z", "tag"};
    std::vector<int> train = {4, 0, 7};
    EXPECT_EQ(getTagVids(train, "tag", annlist), (std::vector<int>{4, 7}));
    // Tags match only in their exact case, so "Tag" finds nothing.
    EXPECT_EQ(getTagVids(train, "Tag", annlist), std::vector<int>{}) << "case-sensitive";
}

// checkExperiment takes the tag count that the experiment needs, then the names that its messages
// give to the ground-truth and trial files. An empty message means nothing was raised.
TEST(HeronCheck, RefusesDataTheExperimentCannotUse) {
    // Three tags, four videos; every tag has a training video in both trials.
    Experiment good;
    good.taglist = {"a", "b", "c"};
    good.vlist = {"v1", "v2", "v3", "v4"};
    good.annlist = {{"a", "b"}, {"c"}, {"a", "c"}, {"b", "b"}};
    // Trial 1 trains on v1 and v2 (tags a, b, c); trial 2 trains on v3 and v4 (tags a, c, b).
    good.trainVidIds = {{0, 1}, {2, 3}};
    good.testVidIds = {{2, 3}, {0, 1}};
    EXPECT_EQ(errorOf([&] { checkExperiment(good, 3, "gt", "tr"); }), "");

    const struct { const char* what; void (*edit)(Experiment&); std::string message; } cases[] = {
        {"too few tags", [](Experiment& e) { e.taglist.pop_back(); }, "gt: the tag list holds 2 names; the experiment needs 3"},
        {"a tag twice", [](Experiment& e) { e.taglist[2] = "a"; }, "gt: the tag list names \"a\" twice"},
        {"an empty tag", [](Experiment& e) { e.taglist[1] = ""; }, "gt: the tag list holds an empty name"},
        {"id past the videos", [](Experiment& e) { e.testVidIds[1].push_back(4); },
         "tr: trial 2 names video 5, but gt lists 4 videos (numbered from 1)"},
        {"id without digits", [](Experiment& e) { e.trainVidIds[0].push_back(-1); },
         "tr: trial 1 names video 0, but gt lists 4 videos (numbered from 1)"},
        {"tag without training video", [](Experiment& e) { e.trainVidIds[1] = {2}; },
         "tag \"b\" has no training video in trial 2 (tr)"},
        // Tags and videos name files: a name that is a path would lead out of the tree.
        {"a tag that climbs out", [](Experiment& e) { e.taglist[1] = "../b"; },
         "gt, line 2: tag \"../b\" is not a plain name (it is empty, \".\" or \"..\", or holds \"/\")"},
        {"a tag that is ..", [](Experiment& e) { e.taglist[2] = ".."; },
         "gt, line 2: tag \"..\" is not a plain name (it is empty, \".\" or \"..\", or holds \"/\")"},
        {"a video in a folder", [](Experiment& e) { e.vlist[2] = "sub/v3"; },
         "gt, line 6: video name \"sub/v3\" is not a plain name (it is empty, \".\" or \"..\", or holds \"/\")"},
        {"a video that is .", [](Experiment& e) { e.vlist[0] = "."; },
         "gt, line 4: video name \".\" is not a plain name (it is empty, \".\" or \"..\", or holds \"/\")"},
    };
    for (const auto& c : cases) {
        // A copy of `good` for each case, so that the edits do not pile up.
        Experiment ex = good;
        c.edit(ex);
        EXPECT_EQ(errorOf([&] { checkExperiment(ex, 3, "gt", "tr"); }), c.message) << c.what;
    }
}

namespace {

// A descriptor of a video of `frames` frames of rows x cols pixels with `channels` channels.
std::string descriptor(int frames, int rows, int cols, int channels = 1) {
    // The arguments follow the order of the fields: frames, channels, then rows and cols.
    return cv::format("(_data_type unsigned_1)\n(_data_sets %d)\n(_channels %d)\n(_dimensions %d %d)\n", frames,
                      channels, rows, cols);
}

// A data file for `video` as long as the largest video these tests describe.
void writeData(const TempDir& tmp, const std::string& video) {
    // 50 * 48 * 64 * 3 bytes cover the largest video these tests describe, 50 frames of 48 x 64
    // pixels in 3 channels. A data file this long is never shorter than its descriptor announces.
    writeFile(tmp, video + "/data", std::string(50 * 48 * 64 * 3, '\x05'));
}

}  // namespace

// checkVideoFolders takes the folder of the videos with a trailing "/", the name that its messages
// give to the ground truth, then the window side (7) and the frame count (20). The optional
// predicate marks the videos whose folders are not checked.
TEST(HeronCheck, EveryVideoFolderMustHoldADescriptor) {
    TempDir tmp;
    const std::string videos = tmp.path() + "/";
    Experiment ex;
    ex.vlist = {"v1", "v2", "v3"};
    for (const std::string& v : ex.vlist) {
        // Each video needs its own folder holding a descriptor and a data file. v2 gets no
        // descriptor at first.
        std::filesystem::create_directory(videos + v);
        writeData(tmp, v);
    }
    writeFile(tmp, "v1/descriptor", descriptor(20, 7, 7));
    writeFile(tmp, "v3/descriptor", descriptor(20, 7, 7));
    // Video i of the list stands on line i + 4 of the ground-truth file.
    EXPECT_EQ(errorOf([&] { checkVideoFolders(ex, videos, "gt", 7, 20); }),
              "gt, line 5: video folder " + videos + "v2 is missing or has no descriptor");
    // With v2's descriptor written, all three videos pass.
    writeFile(tmp, "v2/descriptor", descriptor(20, 7, 7));
    EXPECT_EQ(errorOf([&] { checkVideoFolders(ex, videos, "gt", 7, 20); }), "");
    ex.vlist.push_back("v4");
    EXPECT_EQ(errorOf([&] { checkVideoFolders(ex, videos, "gt", 7, 20); }),
              "gt, line 7: video folder " + videos + "v4 is missing or has no descriptor");
    // A video whose annotations are all stored is not read again: its folder may be gone.
    const auto v4Annotated = [](const std::string& video) { return video == "v4"; };
    // The predicate is true for v4 alone, so only v4's missing folder is passed over.
    EXPECT_EQ(errorOf([&] { checkVideoFolders(ex, videos, "gt", 7, 20, v4Annotated); }), "");
}

// A video that cannot hold one patch window, or has colour, would end in an assertion inside
// the patch code once learning had begun.
TEST(HeronCheck, EveryVideoMustHoldAPatchWindow) {
    // The needs, as these cases show them: at least 20 frames, at least 7 rows and 7 columns, and
    // one channel. 20 frames of 7 x 7 is just enough.
    TempDir tmp;
    const std::string videos = tmp.path() + "/";
    Experiment ex;
    ex.vlist = {"v1", "v2"};
    for (const std::string& v : ex.vlist) {
        std::filesystem::create_directory(videos + v);
        writeData(tmp, v);
    }
    // v1 stays valid throughout, 30 frames of 9 x 8, so each message can only be about v2.
    writeFile(tmp, "v1/descriptor", descriptor(30, 9, 8));
    const std::string v2 = videos + "v2";
    const struct { const char* what; std::string descriptor; std::string message; } cases[] = {
        {"just one window", descriptor(20, 7, 7), ""},
        {"too few frames", descriptor(19, 48, 64),
         "video " + v2 + " has 19 frames of 48 x 64 pixels; a patch window needs 20 frames of 7 x 7"},
        {"too few rows", descriptor(50, 6, 64),
         "video " + v2 + " has 50 frames of 6 x 64 pixels; a patch window needs 20 frames of 7 x 7"},
        {"too few columns", descriptor(50, 48, 5),
         "video " + v2 + " has 50 frames of 48 x 5 pixels; a patch window needs 20 frames of 7 x 7"},
        {"three channels", descriptor(50, 48, 64, 3),
         "video " + v2 + " has 3 channels; its patches are cut from single-channel videos"},
        {"no sizes", "(_data_type unsigned_1)\n",
         "bad descriptor " + v2 + "/descriptor: sizes are not positive whole numbers"},
        {"a size that is no count", "(_data_type unsigned_1)\n(_data_sets 1e300)\n(_channels 1)\n(_dimensions 48 64)\n",
         "bad descriptor " + v2 + "/descriptor: sizes are not positive whole numbers"},
    };
    for (const auto& c : cases) {
        // Each case overwrites v2's descriptor, so one case's descriptor does not reach the next.
        writeFile(tmp, "v2/descriptor", c.descriptor);
        EXPECT_EQ(errorOf([&] { checkVideoFolders(ex, videos, "gt", 7, 20); }), c.message) << c.what;
    }
}

// The list of videos whose base mixtures are learned: names that are paths are refused, and
// the list must hold every training video whose base mixture, which the tag models pool, is
// not stored yet.
TEST(HeronCheck, TheVideoListHoldsPlainNamesOfEveryTrainingVideo) {
    // readVideoList reads the names stored under "list". checkVideoList takes the listed names,
    // the video folder, the name its messages give to the list, the window sizes and the folder of
    // the stored base mixtures.
    TempDir tmp;
    const std::string videos = tmp.path() + "/";
    const std::string list = tmp.file("list.vec");
    const auto writeList = [&](const Names& names) {
        // The file is closed before it is read, so all of it is written.
        Bufferer out(list, std::ios::out | std::ios::binary);
        out.write("list", names);
        out.close();
    };
    // Repeats are kept as they stand.
    writeList({"v1", "v2", "v1"});
    EXPECT_EQ(readVideoList(list), (Names{"v1", "v2", "v1"}));
    const std::string notPlain = "\" is not a plain name (it is empty, \".\" or \"..\", or holds \"/\")";
    // `at` is the 1-based position of the bad name in the list, and the message cites that same
    // position.
    for (const auto& [name, at] : {std::pair<std::string, int>{"../../../x", 2}, {"..", 1}, {".", 2},
                                   {"a/b", 2}, {"", 1}}) {
        writeList(at == 1 ? Names{name, "v2"} : Names{"v1", name});
        EXPECT_EQ(errorOf([&] { readVideoList(list); }),
                  list + ", name " + std::to_string(at) + ": video name \"" + name + notPlain)
            << name;
    }

    Experiment ex;
    ex.vlist = {"v1", "v2", "v3", "v4"};
    // The training videos are v1, v2 and v3; v4 trains in no trial, so it may go unlisted and have
    // no folder.
    ex.trainVidIds = {{0, 1}, {2, 0}};
    // v5 is not in the ground truth but has a valid folder. v4 and v6 get none.
    for (const char* v : {"v1", "v2", "v3", "v5"}) {
        std::filesystem::create_directory(videos + v);
        writeFile(tmp, std::string(v) + "/descriptor", descriptor(20, 7, 7));
        writeData(tmp, v);
    }
    const std::string based = tmp.file("basedtm") + "/";
    std::filesystem::create_directory(based);
    // The order of the listed names does not matter.
    EXPECT_EQ(errorOf([&] { checkVideoList(ex, {"v3", "v2", "v1"}, videos, "list", 7, 20, based); }), "");
    EXPECT_EQ(errorOf([&] { checkVideoList(ex, {"v1", "v2"}, videos, "list", 7, 20, based); }),
              "video \"v3\", a training video of trial 2, is not listed in list, so no base mixture would be "
              "learned for it");
    // Its base mixture stored already: nothing is left to learn for it.
    writeFile(tmp, "basedtm/v3.dtm", "stored");
    EXPECT_EQ(errorOf([&] { checkVideoList(ex, {"v1", "v2"}, videos, "list", 7, 20, based); }), "");
    // Removed, so the later calls that list v3 check its folder again.
    std::filesystem::remove(based + "v3.dtm");
    // A listed video outside the ground truth is learned too: it must be there and fit.
    EXPECT_EQ(errorOf([&] { checkVideoList(ex, {"v1", "v2", "v3", "v6"}, videos, "list", 7, 20, based); }),
              "list: video folder " + videos + "v6 of the listed video \"v6\" is missing or has no descriptor");
    // A listed video whose base mixture is stored is not read again.
    writeFile(tmp, "basedtm/v6.dtm", "stored");
    EXPECT_EQ(errorOf([&] { checkVideoList(ex, {"v1", "v2", "v3", "v6"}, videos, "list", 7, 20, based); }), "");
    // The descriptor is rewritten, so v5 now has 3 channels, and a listed video outside the ground
    // truth gets the same channel check.
    writeFile(tmp, "v5/descriptor", descriptor(20, 7, 7, 3));
    EXPECT_EQ(errorOf([&] { checkVideoList(ex, {"v1", "v2", "v3", "v5"}, videos, "list", 7, 20, based); }),
              "video " + videos + "v5 has 3 channels; its patches are cut from single-channel videos");
}

// A named pipe in place of an input file would make the program wait for a writer that never
// comes, and a folder reads as an empty file: both are refused by name, unopened.
TEST(HeronCheck, InputFilesThatAreNotRegularAreRefused) {
    // mkfifo requires a POSIX system.
    TempDir tmp;
    const std::string pipe = tmp.file("pipe"), folder = tmp.file("folder");
    // ASSERT, since the checks below mean nothing without the pipe.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    // All three readers must refuse both kinds of path, each with its own message.
    for (const std::string& path : {folder, pipe}) {
        const std::string message = path == pipe ? path + " is not a regular file (a named pipe or a device)"
                                                  : path + " is a folder, not a regular file";
        Names vlist, taglist;
        std::vector<Names> annlist;
        std::vector<std::vector<int>> train, test;
        EXPECT_EQ(errorOf([&] { readGtruthFile(path, vlist, annlist, taglist); }), message);
        EXPECT_EQ(errorOf([&] { readTrialInfo(path, train, test); }), message);
        EXPECT_EQ(errorOf([&] { readVideoList(path); }), message);
    }
}

// A video whose data is missing, short, or no regular file would fail when its turn comes,
// after hours of learning: it is found with the descriptors, before anything is learned.
TEST(HeronCheck, EveryVideoHoldsTheDataItsDescriptorAnnounces) {
    // Each case starts from two valid videos, changes v2 and expects the same message from
    // checkVideoFolders and from checkVideoList, then restores v2.
    TempDir tmp;
    const std::string videos = tmp.path() + "/";
    Experiment ex;
    ex.vlist = {"v1", "v2"};
    for (const std::string& v : ex.vlist) {
        std::filesystem::create_directory(videos + v);
        writeFile(tmp, v + "/descriptor", descriptor(20, 7, 7));
        // 20 * 7 * 7 = 980 bytes, exactly frames times rows times columns for one channel of
        // one-byte values, so one byte fewer is already too short.
        writeFile(tmp, v + "/data", std::string(20 * 7 * 7, '\x05'));
    }
    const std::string v2 = videos + "v2";
    const struct {
        const char* what;
        std::function<void()> edit;
        std::string message;
    } cases[] = {
        {"no data file", [&] { std::filesystem::remove(v2 + "/data"); }, "Unable to open data file " + v2 + "/data"},
        {"a data file one byte short", [&] { std::filesystem::resize_file(v2 + "/data", 20 * 7 * 7 - 1); },
         "data file " + v2 + "/data is shorter than its descriptor announces"},
        {"a named pipe for data",
         [&] {
             std::filesystem::remove(v2 + "/data");
             mkfifo((v2 + "/data").c_str(), 0600);
         },
         v2 + "/data is not a regular file (a named pipe or a device)"},
        {"a named pipe for the descriptor",
         [&] {
             std::filesystem::remove(v2 + "/descriptor");
             mkfifo((v2 + "/descriptor").c_str(), 0600);
         },
         v2 + "/descriptor is not a regular file (a named pipe or a device)"},
        {"a later frame count that holds no window",
         [&] { writeFile(tmp, "v2/descriptor", descriptor(20, 7, 7) + "(_data_sets 19)\n"); },
         "video " + v2 + " has 19 frames of 7 x 7 pixels; a patch window needs 20 frames of 7 x 7"},
    };
    for (const auto& c : cases) {
        // ASSERT, so a case that did not start from a valid state stops the test.
        ASSERT_EQ(errorOf([&] { checkVideoFolders(ex, videos, "gt", 7, 20); }), "") << c.what;
        c.edit();
        EXPECT_EQ(errorOf([&] { checkVideoFolders(ex, videos, "gt", 7, 20); }), c.message) << c.what;
        // Nothing is stored in this folder, so checkVideoList checks both listed videos.
        const std::string based = tmp.file("basedtm") + "/";
        EXPECT_EQ(errorOf([&] { checkVideoList(ex, {"v1", "v2"}, videos, "list", 7, 20, based); }), c.message)
            << c.what;
        // Both files are removed first because either one may now be a pipe, and opening a pipe
        // for writing would wait for a reader.
        std::filesystem::remove(v2 + "/data");
        std::filesystem::remove(v2 + "/descriptor");
        writeFile(tmp, "v2/descriptor", descriptor(20, 7, 7));
        writeFile(tmp, "v2/data", std::string(20 * 7 * 7, '\x05'));
    }
}
