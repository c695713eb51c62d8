// The averaged results report and the vector sum it is built with.
#include "demos/heron/resultsReport.h"
#include "support/CvErrorCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace {

// Also the number of levels: the tables below are 35 levels by 35 tags.
constexpr int kTags = 35;

// Formats three doubles with `fmt` the way the report does, for comparison with its lines.
std::string fields(const char* fmt, double a, double b, double c) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// Level-by-tag tables with distinct values in [0, 1].
PRTables tables(double shift) {
    // Each table is indexed [level][tag]. With shift 0.03, level 0 and tag 0 give precision 0.03,
    // recall 0.06 and F-measure 0.09. fmod keeps non-negative values in [0, 1).
    PRTables pr;
    for (int l = 0; l < kTags; ++l) {
        std::vector<double> p(kTags), r(kTags), f(kTags);
        for (int k = 0; k < kTags; ++k) {
            p[k] = std::fmod(0.013 * k + 0.007 * l + shift, 1.0);
            r[k] = std::fmod(0.029 * k + 0.011 * l + 2 * shift, 1.0);
            f[k] = std::fmod(0.017 * k + 0.019 * l + 3 * shift, 1.0);
        }
        pr.precision.push_back(p);
        pr.recall.push_back(r);
        pr.fmeasure.push_back(f);
    }
    return pr;
}

std::vector<std::string> tagNames() {
    std::vector<std::string> names;
    for (int k = 0; k < kTags; ++k) names.push_back("tag" + std::to_string(k));
    // 22 characters, wider than the 20-character name column, to test what happens when a name
    // overflows it.
    names[23] = "a-tag-name-of-22-chars";
    return names;
}

}  // namespace

TEST(HeronReport, VectorSum) {
    // The vectors are added element by element, and two empty vectors give an empty one.
    EXPECT_EQ(std::vector<int>{} + std::vector<int>{}, std::vector<int>{});
    EXPECT_EQ((std::vector<int>{1, -2, 3} + std::vector<int>{10, 20, 30}), (std::vector<int>{11, 18, 33}));
    // 1e300 + (-1e300) is exactly 0.0, so the check can be exact.
    EXPECT_EQ((std::vector<double>{0.5, 1e300} + std::vector<double>{0.25, -1e300}), (std::vector<double>{0.75, 0.0}));
    // Vectors of different lengths raise an OpenCV assertion and are not added.
    EXPECT_CV_ERROR((void)(std::vector<double>(35) + std::vector<double>(34)), cv::Error::StsAssert,
                    "a.size() == b.size()");
}

TEST(HeronReport, PrintOrderCoversEveryTagOnce) {
    // printorder must be a permutation of 0..34: 35 entries, all distinct, from 0 to 34.
    ASSERT_EQ(printorder.size(), size_t(kTags));
    EXPECT_EQ(std::set<int>(printorder.begin(), printorder.end()).size(), size_t(kTags));
    EXPECT_EQ(*std::min_element(printorder.begin(), printorder.end()), 0);
    EXPECT_EQ(*std::max_element(printorder.begin(), printorder.end()), kTags - 1);
}

TEST(HeronReport, AverageOfFiveTrials) {
    std::vector<PRTables> trials;
    // The shifts run 0.03, 0.13, ... 0.43.
    for (int t = 0; t < 5; ++t) trials.push_back(tables(0.1 * t + 0.03));
    const PRTables avg = averageTrials(trials);
    for (int l = 0; l < kTags; ++l)
        for (int k = 0; k < kTags; ++k) {
            double sum = 0;
            for (const PRTables& t : trials) sum += t.recall[l][k];
            // The comparison is exact, so each mean must equal the five trials added in order 0 to
            // 4 and divided by 5.
            EXPECT_EQ(avg.recall[l][k], sum / 5.0);
            sum = 0;
            for (const PRTables& t : trials) sum += t.fmeasure[l][k];
            EXPECT_EQ(avg.fmeasure[l][k], sum / 5.0);
        }
}

TEST(HeronReport, TablesOfTheWrongShapeAreRefused) {
    const PRTables good = tables(0);
    // checkTables takes the number of levels, the number of tags, and the file name that its
    // message starts with.
    EXPECT_NO_THROW(checkTables(good, kTags, kTags, "r.bin"));
    PRTables fewLevels = good, shortRow = good, longRow = good;
    fewLevels.recall.pop_back();
    shortRow.fmeasure[34].pop_back();
    longRow.precision[0].push_back(0.0);
    // Each bad copy differs from `good` in one row or one level, and each gets the same message.
    for (const PRTables* bad : {&fewLevels, &shortRow, &longRow})
        EXPECT_CV_ERROR(checkTables(*bad, kTags, kTags, "r.bin"), dttest::kAnyCode,
                        "r.bin: expected tables of 35 levels of 35 values; remove it so that the next run makes "
                        "it anew");
}

// A stored table holds ratios of counts: a value outside [0, 1] (NaN included) would go into
// the report as it is.
TEST(HeronReport, StoredValuesOutsideZeroToOneAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    PRTables edges = tables(0);
    // 0 and 1 themselves are accepted; the range is closed.
    edges.precision[0][0] = 0.0, edges.recall[34][34] = 1.0, edges.fmeasure[2][5] = 1.0;
    EXPECT_NO_THROW(checkTables(edges, kTags, kTags, "r.bin"));
    const struct {
        // A pointer to a member that picks which of the three tables a case corrupts.
        LevelTable PRTables::*table;
        int level, tag;
        double value;
        std::string message;
    } cases[] = {
        {&PRTables::precision, 2, 4, nan, "precision of tag 5 at level 3 is nan, outside [0, 1]"},
        {&PRTables::recall, 0, 34, 1.5, "recall of tag 35 at level 1 is 1.5, outside [0, 1]"},
        {&PRTables::fmeasure, 34, 0, -0.25, "F-measure of tag 1 at level 35 is -0.25, outside [0, 1]"},
        {&PRTables::recall, 10, 10, inf, "recall of tag 11 at level 11 is inf, outside [0, 1]"},
        {&PRTables::fmeasure, 1, 1, -1e-300, "F-measure of tag 2 at level 2 is -1e-300, outside [0, 1]"},
    };
    for (const auto& c : cases) {
        PRTables bad = tables(0);
        (bad.*c.table)[c.level][c.tag] = c.value;
        EXPECT_CV_ERROR(checkTables(bad, kTags, kTags, "r.bin"), dttest::kAnyCode,
                        "r.bin: " + c.message + "; remove it so that the next run makes it anew");
    }
}

TEST(HeronReport, Layout) {
    const std::vector<std::string> names = tagNames();
    PRTables avg = tables(0.2);
    avg.precision[2][22] = 0.5, avg.recall[2][22] = 0.0, avg.fmeasure[2][22] = 1.0;
    const std::vector<std::string> lines = formatReport(names, avg);
    // 79 lines: a title and a heading, 35 tag rows, 2 group rows, a title and a heading, one mean
    // row, another title and heading, and 35 level rows.
    ASSERT_EQ(lines.size(), 79u);
    for (const std::string& line : lines) EXPECT_FALSE(line.empty());

    // Level 3 is index 2 of every table.
    EXPECT_EQ(lines[0], "Precison, Recall and Fmeasure at level 3 for all tags:");
    EXPECT_EQ(lines[1], "Tag Name            Precision           Recall              F-Measure           ");
    // A name of 20 characters or more runs directly into its precision.
    EXPECT_EQ(lines[2], names[23] + fields("%-20.3f%-20.3f%-20.3f", avg.precision[2][23], avg.recall[2][23],
                                           avg.fmeasure[2][23]));
    // Tag 22 comes second in the print order, and its set values show the three-decimal columns
    // padded to 20 characters.
    EXPECT_EQ(lines[3], "tag22               0.500               0.000               1.000               ");
    for (int pos = 0; pos < kTags; ++pos) {
        const int k = printorder[pos];
        char name[32];
        std::snprintf(name, sizeof name, "%-20s", names[k].c_str());
        // Tag row `pos` shows tag printorder[pos], with its name padded to 20 characters.
        EXPECT_EQ(lines[2 + pos],
                  name + fields("%-20.3f%-20.3f%-20.3f", avg.precision[2][k], avg.recall[2][k], avg.fmeasure[2][k]));
    }

    // Group means over the tags at positions 0-27 and 28-34 of the print order.
    double gp[2] = {0, 0}, gr[2] = {0, 0}, gf[2] = {0, 0};
    for (int pos = 0; pos < kTags; ++pos) {
        const int g = pos < 28 ? 0 : 1, k = printorder[pos];
        gp[g] += avg.precision[2][k], gr[g] += avg.recall[2][k], gf[g] += avg.fmeasure[2][k];
    }
    EXPECT_EQ(lines[37], "Process             " + fields("%-20.3f%-20.3f%-20.3f", gp[0] / 28, gr[0] / 28, gf[0] / 28));
    EXPECT_EQ(lines[38], "Structural          " + fields("%-20.3f%-20.3f%-20.3f", gp[1] / 7, gr[1] / 7, gf[1] / 7));

    EXPECT_EQ(lines[39], "Average Precison, Recall and Fmeasure at level 3:");
    EXPECT_EQ(lines[40], "Average Precision Average Recall      Average F-Measure   ");
    EXPECT_EQ(lines[42], "Average Precison, Recall and Fmeasure at all levels ");
    EXPECT_EQ(lines[43], "Level:              Average Precision   Average Recall      Average F-Measure   ");
    // All-tag means at each level, over the 35 tags (line 42 is level 3 again).
    for (int l = 0; l < kTags; ++l) {
        // Each level row shows its 1-based number in a 20-wide column, followed by the means over
        // all 35 tags at that level.
        double p = 0, r = 0, f = 0;
        for (int k = 0; k < kTags; ++k) p += avg.precision[l][k], r += avg.recall[l][k], f += avg.fmeasure[l][k];
        char level[32];
        std::snprintf(level, sizeof level, "%-20d", l + 1);
        EXPECT_EQ(lines[44 + l], level + fields("%-20.3f%-20.3f%-20.3f", p / 35, r / 35, f / 35)) << l;
        if (l == 2) {
            // The mean row under the second heading holds the same figures as level 3, without a
            // label.
            EXPECT_EQ(lines[41], fields("%-20.3f%-20.3f%-20.3f", p / 35, r / 35, f / 35));
        }
    }
}

TEST(HeronReport, TagBreakdown) {
    const std::vector<std::string> names = tagNames();
    std::vector<int> counts(kTags);
    // Tag k's count is 3k + 1, so tag 0 shows 1 / 5 = 0.2 and tag 23 shows 70 / 5 = 14.0.
    for (int k = 0; k < kTags; ++k) counts[k] = 3 * k + 1;
    const std::vector<std::string> lines = formatTagBreakdown(names, counts, 5);
    // Two lines for each tag, in print order: the padded name and count / 5 to one decimal, then
    // an empty line.
    ASSERT_EQ(lines.size(), 70u);
    for (int pos = 0; pos < kTags; ++pos) {
        const int k = printorder[pos];
        char expected[128];
        std::snprintf(expected, sizeof expected, "%-20s%-20.1f", names[k].c_str(), (3 * k + 1) / 5.0);
        EXPECT_EQ(lines[2 * pos], expected);
        EXPECT_EQ(lines[2 * pos + 1], "");
    }
}
