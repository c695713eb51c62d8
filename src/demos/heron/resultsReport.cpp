/*
 * Turns the per-trial tables into report lines. averageTrials takes the element-wise mean of the
 * trials, and checkTables validates tables read back from disk. formatReport then writes the
 * level-3 values of each tag, the means of the Process and Structural groups, and the all-tag
 * means at level 3 and at every level. printorder fixes both the row order and the split between
 * the two groups. Line and rowMean are local helpers for fixed-width fields and row averages.
 */
#include "resultsReport.h"

#include <iomanip>
#include <sstream>

#include "demos/common/storedResult.h"
#include "utils/raise.h"

// Each tag index from 0 to 34 appears exactly once; the first 28 positions form the Process group
// and the last 7 the Structural group.
const std::vector<int> printorder = {23, 22, 14, 5,  9,  3,  1,  8,  18, 15, 26, 12,
                                     21, 10, 17, 24, 7,  13, 0,  27, 6,  11, 19, 4,
                                     25, 2,  16, 20, 29, 32, 34, 31, 33, 30, 28};

namespace {

constexpr int fw = 20;    // field width
constexpr int levlp = 3;  // decimals of a reported value
// Row L - 1 holds level L, so formatReport needs tables of at least 3 levels and 35 tags.
constexpr int reportLevel = 2;  // row of annotation level 3

// One line of left-aligned fields; numbers in fixed notation.
class Line {
public:
    // Set once per line, so every number field is fixed-point with 3 decimals and left-aligned in
    // 20 columns; a longer text is not cut but pushes the rest of the line to the right.
    Line() { os_ << std::fixed << std::setprecision(levlp) << std::left; }
    Line& field(const std::string& text) { os_ << std::setw(fw) << text; return *this; }
    Line& field(double value) { os_ << std::setw(fw) << value; return *this; }
    Line& field(int value) { os_ << std::setw(fw) << value; return *this; }
    Line& text(const std::string& text) { os_ << text; return *this; }
    std::string str() const { return os_.str(); }

private:
    std::ostringstream os_;
};

// Plain mean over all tags of one level, e.g. {0.5, 1.0, 0.0} gives 0.5.
double rowMean(const std::vector<double>& row) {
    double sum = 0.0;
    for (double v : row) sum += v;
    return sum / static_cast<double>(row.size());
}

}  // namespace

PRTables averageTrials(const std::vector<PRTables>& trials) {
    CV_Assert(!trials.empty());
    // Starts from a copy of the first trial so the sums take its shape; every later trial must
    // have at least as many levels, and the vector operator+ asserts equal row lengths.
    PRTables avg = trials[0];
    for (size_t t = 1; t < trials.size(); ++t)
        for (size_t i = 0; i < avg.precision.size(); ++i) {
            avg.precision[i] = avg.precision[i] + trials[t].precision[i];
            avg.recall[i] = avg.recall[i] + trials[t].recall[i];
            avg.fmeasure[i] = avg.fmeasure[i] + trials[t].fmeasure[i];
        }
    // The division happens once, after summing, e.g. F-measures 0.4, 0.6 and 0.8 over three trials
    // sum to 1.8 and give 0.6.
    const double count = static_cast<double>(trials.size());
    for (LevelTable* table : {&avg.precision, &avg.recall, &avg.fmeasure})
        for (std::vector<double>& row : *table)
            for (double& v : row) v /= count;
    return avg;
}

void checkTables(const PRTables& pr, int numLevels, int numTags, const std::string& source) {
    const std::pair<const char*, const LevelTable*> tables[] = {
        {"precision", &pr.precision}, {"recall", &pr.recall}, {"F-measure", &pr.fmeasure}};
    for (const auto& [name, table] : tables) {
        // The shape is checked before the values because the value loop below indexes every [l][k]
        // up to numLevels and numTags.
        bool ok = static_cast<int>(table->size()) == numLevels;
        for (const std::vector<double>& row : *table) ok = ok && static_cast<int>(row.size()) == numTags;
        if (!ok)
            demos::refuseStoredFile(source, "expected tables of " + std::to_string(numLevels) + " levels of " +
                                                std::to_string(numTags) + " values");
        // Every value is a ratio of counts, or 0.
        for (int l = 0; l < numLevels; ++l)
            for (int k = 0; k < numTags; ++k)
                if (!demos::inRange((*table)[l][k], 0.0, 1.0))
                    demos::refuseStoredFile(source, demos::outOfRange(std::string(name) + " of tag " +
                                                                          std::to_string(k + 1) + " at level " +
                                                                          std::to_string(l + 1),
                                                                      (*table)[l][k], 0, 1));
    }
}

std::vector<std::string> formatReport(const std::vector<std::string>& taglist, const PRTables& avg) {
    std::vector<std::string> lines;
    lines.push_back("Precison, Recall and Fmeasure at level 3 for all tags:");
    lines.push_back(Line().field("Tag Name ").field("Precision ").field("Recall ").field("F-Measure ").str());

    // Sums for the two group means; a tag falls into a group by its position in printorder, not by
    // its own index.
    double processp = 0, processr = 0, processf = 0, strutp = 0, strutr = 0, strutf = 0;
    for (size_t pos = 0; pos < printorder.size(); ++pos) {
        const int k = printorder[pos];
        const double p = avg.precision[reportLevel][k];
        const double r = avg.recall[reportLevel][k];
        const double f = avg.fmeasure[reportLevel][k];
        if (static_cast<int>(pos) < numProcessTags) {
            processp += p, processr += r, processf += f;
        } else {
            strutp += p, strutr += r, strutf += f;
        }
        lines.push_back(Line().field(taglist[k]).field(p).field(r).field(f).str());
    }
    // With 35 entries in printorder, the divisors are 28 and 7.
    const double numProcess = numProcessTags;
    const double numStruct = static_cast<double>(printorder.size()) - numProcessTags;
    lines.push_back(Line().field("Process").field(processp / numProcess).field(processr / numProcess)
                        .field(processf / numProcess).str());
    lines.push_back(Line().field("Structural").field(strutp / numStruct).field(strutr / numStruct)
                        .field(strutf / numStruct).str());

    lines.push_back("Average Precison, Recall and Fmeasure at level 3:");
    lines.push_back(Line().text("Average Precision ").field("Average Recall ").field("Average F-Measure ").str());
    lines.push_back(Line().field(rowMean(avg.precision[reportLevel])).field(rowMean(avg.recall[reportLevel]))
                        .field(rowMean(avg.fmeasure[reportLevel])).str());

    lines.push_back("Average Precison, Recall and Fmeasure at all levels ");
    lines.push_back(Line().field("Level: ").field("Average Precision ").field("Average Recall ")
                        .field("Average F-Measure ").str());
    // Row i is printed as level i + 1.
    for (size_t i = 0; i < avg.precision.size(); ++i)
        lines.push_back(Line().field(static_cast<int>(i) + 1).field(rowMean(avg.precision[i]))
                            .field(rowMean(avg.recall[i])).field(rowMean(avg.fmeasure[i])).str());
    return lines;
}

std::vector<std::string> formatTagBreakdown(const std::vector<std::string>& taglist,
                                            const std::vector<int>& avgtagdts, int numTrials) {
    std::vector<std::string> lines;
    for (int k : printorder) {
        std::ostringstream os;
        // Each tag's summed count is divided by the number of trials and printed with one decimal,
        // e.g. 50 videos over 10 trials prints 5.0; an empty line follows each tag.
        os << std::left << std::setw(fw) << taglist[k] << std::fixed << std::setprecision(1)
           << std::setw(fw) << avgtagdts[k] / static_cast<double>(numTrials);
        lines.push_back(os.str());
        lines.push_back("");
    }
    return lines;
}
