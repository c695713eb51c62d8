#include "gtruth.h"

#include "kestrelPaths.h"
#include "demos/common/plainName.h"
#include "demos/common/videoWindow.h"
#include "platInd/platInd.h"
#include "utils/raise.h"
#include "utils/regularFile.h"

#include <opencv2/core.hpp>

#include <map>
#include <set>
#include <sstream>

namespace {

// The message about row `line` of the ground-truth file.
std::string rowMessage(const std::string& fpath, int line, const std::string& what) {
    return fpath + " line " + std::to_string(line) + ": " + what;
}

// Whole-field decimal class id, or 0 when the field is anything else.
int parseClassId(const std::string& field) {
    if (field.empty() || field.size() > 2) return 0;
    int v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        v = 10 * v + (c - '0');
    }
    return v;
}

}  // namespace

std::vector<std::string> getNextLineAndSplitIntoTokens(std::ifstream& str) {
    std::string line;
    std::getline(str, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();

    std::vector<std::string> fields;
    std::stringstream lineStream(line);
    std::string field;
    while (std::getline(lineStream, field, ',')) fields.push_back(field);
    return fields;
}

GtruthRows readGtruthFile(std::string fpath) {
    refuseUnlessRegularFile(fpath);
    std::ifstream in(fpath);
    if (!in.is_open()) DT_RAISE("cannot open ground-truth file " + fpath);

    GtruthRows rows;
    // A video's stem names its files in every stage: a video listed twice (also once for
    // training and once for test) or two folders whose names join to the same stem would
    // share them, so every stem names one row.
    std::map<std::string, int> lineOf;
    for (int line = 1; in.good(); ++line) {
        GtruthRow row = getNextLineAndSplitIntoTokens(in);
        if (row.empty()) continue;  // blank line, or the end after a final line break
        if (row.size() < 6)
            DT_RAISE(rowMessage(fpath, line, "expected 6 comma-separated fields, found " + std::to_string(row.size())));
        const int cls = parseClassId(row[0]);
        if (cls < 1 || cls > kestrel::numClasses)
            DT_RAISE(rowMessage(fpath, line, "class field \"" + row[0] + "\" is not a class id from 1 to 9"));
        if (!isTrainingRow(row) && !isTestRow(row))
            DT_RAISE(
                rowMessage(fpath, line, "split field \"" + row[2] + "\" is neither \"1\" (training) nor \"2\" (test)"));
        // The path fields name folders under videos/ and, joined, the video's files.
        for (int f = 3; f < 6; ++f)
            demos::checkPlainName(row[f], "path field " + std::to_string(f + 1), fpath + " line " + std::to_string(line));
        const auto [first, fresh] = lineOf.emplace(videoStem(row), line);
        if (!fresh)
            DT_RAISE(
                rowMessage(fpath, line,
                           "video " + videoStem(row) + " is already listed on line " + std::to_string(first->second)));
        rows.push_back(std::move(row));
    }
    return rows;
}

int classOf(const GtruthRow& row) { return parseClassId(row[0]); }

std::string videoStem(const GtruthRow& row) { return row[3] + "_" + row[4] + "_" + row[5]; }

std::string videoFolder(const GtruthRow& row) {
    return kestrel::videosDir() + row[3] + "/" + row[4] + "/" + row[5];
}

int countTrainingRows(const GtruthRows& rows) {
    int n = 0;
    for (const GtruthRow& row : rows) n += isTrainingRow(row);
    return n;
}

void checkGtruthFiles() {
    std::set<std::string> learned;
    for (const GtruthRow& row : readGtruthFile(kestrel::gtruthPath(1))) learned.insert(videoStem(row));

    std::set<std::string> foldersSeen;
    for (int t = 1; t <= kestrel::numTrials; ++t) {
        const std::string fpath = kestrel::gtruthPath(t);
        const GtruthRows rows = readGtruthFile(fpath);
        const int training = countTrainingRows(rows);
        if (training == 0) DT_RAISE(kestrel::trialName(t) + " has no training video (" + fpath + ")");
        if (training == static_cast<int>(rows.size()))
            DT_RAISE(kestrel::trialName(t) + " has no test video (" + fpath + ")");
        for (const GtruthRow& row : rows)
            if (isTrainingRow(row) && !learned.count(videoStem(row)))
                DT_RAISE(fpath + ": training video " + videoStem(row) + " is not listed in " + kestrel::gtruthPath(1) +
                         ", so it has no base mixture");
        // Every video is read again by the histogram stage, long after the codebooks are
        // learned: a missing one is reported now. A video is read only for a base mixture
        // (trial 1's rows) or a histogram that is not stored yet; one whose files are all
        // stored is not checked, its data may have been moved away.
        for (const GtruthRow& row : rows) {
            const std::string folder = videoFolder(row);
            const bool read = !PlatInd::fexist(kestrel::histogramPath(t, videoStem(row))) ||
                              (t == 1 && !PlatInd::fexist(kestrel::baseDtmPath(videoStem(row))));
            if (!read || !foldersSeen.insert(folder).second) continue;
            if (demos::descriptorMissing(folder))
                DT_RAISE(fpath + ": video folder " + folder + " is missing or has no descriptor");
            // Test videos too: a video that cannot hold a patch window would fail only at its
            // histogram, after every codebook is learned.
            demos::checkVideoHoldsWindow(folder, kestrel::winxy, kestrel::winz);
        }
    }
}
