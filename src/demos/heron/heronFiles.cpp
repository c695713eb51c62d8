#include "heronFiles.h"

#include "bufferer/Bufferer.h"
#include "demos/common/plainName.h"
#include "demos/common/videoWindow.h"
#include "platInd/platInd.h"
#include "utils/raise.h"
#include "utils/regularFile.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace {

// The video lines of the ground-truth file follow one another from this line on.
constexpr int firstVideoLine = 4;

std::string where(const std::string& fpath, int lineNo) {
    return fpath + ", line " + std::to_string(lineNo);
}

// Reads the next line into `line` without a carriage return that ends it; counts lines.
bool nextLine(std::istream& in, std::string& line, int& lineNo) {
    if (!std::getline(in, line)) return false;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Splits at every ',' and trims each piece; an empty last piece (a comma at the very end,
// or no text at all) adds no name, an empty piece elsewhere is kept.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        pieces.push_back(trim(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (pieces.back().empty()) pieces.pop_back();
    return pieces;
}

// A video id of the trial file: leading white space, optional sign and decimal digits,
// 1-based in the file. A piece with text after its digits ("6abc", "5.9") or without
// digits would silently name another video, so it is refused. Values beyond int are
// clamped so that the range check reports them.
int parseVideoId(const std::string& piece, const std::string& at) {
    const char* begin = piece.c_str();
    char* end = nullptr;
    long v = std::strtol(begin, &end, 10);
    const bool digits = end != begin;
    while (*end == ' ' || *end == '\t') ++end;
    if (!digits || *end != '\0') DT_RAISE(at + ": \"" + piece + "\" is not a video number");
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN + 1) v = INT_MIN + 1;
    return static_cast<int>(v) - 1;
}

// The ids between the first '{' of a training or test line and the next '}'.
std::vector<int> parseIdLine(const std::string& line, const std::string& at) {
    const size_t open = line.find('{');
    if (open == std::string::npos) DT_RAISE(at + ": expected a list of video numbers in braces");
    const size_t close = line.find('}', open + 1);
    const std::string inner = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    std::vector<int> ids;
    for (const std::string& piece : splitList(inner)) ids.push_back(parseVideoId(piece, at));
    return ids;
}

// A video belongs to a trial once: listed twice it would be counted twice, and a test
// video that is also a training video would be scored with models learned from it.
void checkTrialLists(const std::string& fpath, int trial, const std::vector<int>& train, int trainLine,
                     const std::vector<int>& test, int testLine) {
    if (test.empty()) DT_RAISE(where(fpath, testLine) + ": trial " + std::to_string(trial) + " has no test video");
    std::map<int, int> lineOf;  // video id -> line that lists it first
    for (const auto& [ids, lineNo] : {std::pair(&train, trainLine), std::pair(&test, testLine)})
        for (int id : *ids) {
            const auto [first, fresh] = lineOf.emplace(id, lineNo);
            if (fresh) continue;
            const std::string video = "video " + std::to_string(static_cast<long>(id) + 1);
            if (first->second == lineNo) DT_RAISE(where(fpath, lineNo) + ": " + video + " is listed twice");
            DT_RAISE(where(fpath, lineNo) + ": test " + video + " of trial " + std::to_string(trial) +
                     " is also one of its training videos (line " + std::to_string(first->second) + ")");
        }
}

}  // namespace

std::string trim(std::string& str) {
    const size_t first = str.find_first_not_of(' ');
    if (first == std::string::npos) {
        str.clear();
    } else {
        str.erase(str.find_last_not_of(' ') + 1);
        str.erase(0, first);
    }
    return str;
}

void readGtruthFile(std::string fpath, std::vector<std::string>& vlist,
                    std::vector<std::vector<std::string>>& annlist,
                    std::vector<std::string>& taglist) {
    refuseUnlessRegularFile(fpath);
    std::ifstream in(fpath);
    if (!in.is_open()) DT_RAISE("cannot open ground-truth file " + fpath);

    std::string line;
    int lineNo = 0;
    if (!nextLine(in, line, lineNo) || !nextLine(in, line, lineNo))
        DT_RAISE(fpath + ": the file ends before its tag list on line 2");
    // Line 2: the vocabulary, enclosed in one character at each end ("{" and "}").
    trim(line);
    if (line.size() < 2) DT_RAISE(where(fpath, lineNo) + ": expected the tag list in braces");
    const std::vector<std::string> vocabulary = splitList(line.substr(1, line.size() - 2));
    taglist.insert(taglist.end(), vocabulary.begin(), vocabulary.end());
    nextLine(in, line, lineNo);  // line 3 is not used

    // One line per video up to the first empty line: "<number> <name>:{tag, tag, ...}".
    // A name listed twice would share its files with the first video of that name, and a
    // tag outside the vocabulary would be dropped from the scores: both are refused.
    std::map<std::string, int> lineOf;  // video name -> its line
    while (nextLine(in, line, lineNo)) {
        if (line.empty()) break;
        const size_t nameStart = line.find(' ') + 1;  // 0 when there is no space
        const size_t colon = line.find(':', nameStart);
        if (colon == std::string::npos) DT_RAISE(where(fpath, lineNo) + ": expected a video name followed by ':'");
        std::string tags = line.substr(colon + 1);
        tags = tags.substr(0, tags.find('}'));
        trim(tags);
        if (tags.empty()) DT_RAISE(where(fpath, lineNo) + ": expected the video's tags in braces after ':'");
        const std::string name = line.substr(nameStart, colon - nameStart);
        const auto [first, fresh] = lineOf.emplace(name, lineNo);
        if (!fresh)
            DT_RAISE(where(fpath, lineNo) + ": video \"" + name + "\" is already listed on line " +
                     std::to_string(first->second));
        std::vector<std::string> videoTags = splitList(tags.substr(1));
        for (const std::string& tag : videoTags)
            if (std::find(vocabulary.begin(), vocabulary.end(), tag) == vocabulary.end())
                DT_RAISE(where(fpath, lineNo) + ": tag \"" + tag + "\" of video \"" + name +
                         "\" is not in the tag list of line 2");
        vlist.push_back(name);
        annlist.push_back(std::move(videoTags));
    }
}

void readTrialInfo(std::string fpath, std::vector<std::vector<int>>& trainVidIds,
                   std::vector<std::vector<int>>& testVidIds) {
    refuseUnlessRegularFile(fpath);
    std::ifstream in(fpath);
    if (!in.is_open()) DT_RAISE("cannot open trial file " + fpath);

    std::string line;
    int lineNo = 0;
    for (int i = 1; i <= 5; ++i) {
        const std::string header = "Trial-" + std::to_string(i) + ":";
        bool found = false;
        while (!found && nextLine(in, line, lineNo)) found = (trim(line) == header);
        if (!found) DT_RAISE(fpath + ": no block \"" + header + "\" (the blocks must come in order)");
        if (!nextLine(in, line, lineNo)) DT_RAISE(fpath + ": block \"" + header + "\" ends before its training line");
        const int trainLine = lineNo;
        trainVidIds.push_back(parseIdLine(line, where(fpath, lineNo)));
        if (!nextLine(in, line, lineNo)) DT_RAISE(fpath + ": block \"" + header + "\" ends before its test line");
        testVidIds.push_back(parseIdLine(line, where(fpath, lineNo)));
        checkTrialLists(fpath, i, trainVidIds.back(), trainLine, testVidIds.back(), lineNo);
    }
}

bool carriesTag(const std::vector<std::vector<std::string>>& annlist, int v, const std::string& tag) {
    for (const std::string& t : annlist[v])
        if (t == tag) return true;
    return false;
}

std::vector<int> getTagVids(std::vector<int>& trainVidIds, std::string tag,
                            std::vector<std::vector<std::string>>& annlist) {
    std::vector<int> vids;
    for (int id : trainVidIds)
        if (carriesTag(annlist, id, tag)) vids.push_back(id);
    return vids;
}

void checkExperiment(const Experiment& ex, int numTags, const std::string& gtruthName,
                     const std::string& trialName) {
    if (static_cast<int>(ex.taglist.size()) != numTags)
        DT_RAISE(gtruthName + ": the tag list holds " + std::to_string(ex.taglist.size()) +
                 " names; the experiment needs " + std::to_string(numTags));
    std::set<std::string> seen;
    for (const std::string& tag : ex.taglist) {
        if (tag.empty()) DT_RAISE(gtruthName + ": the tag list holds an empty name");
        if (!seen.insert(tag).second) DT_RAISE(gtruthName + ": the tag list names \"" + tag + "\" twice");
        // Tags and videos name the files of the models and annotations.
        demos::checkPlainName(tag, "tag", where(gtruthName, 2));
    }
    for (size_t v = 0; v < ex.vlist.size(); ++v)
        demos::checkPlainName(ex.vlist[v], "video name", where(gtruthName, firstVideoLine + static_cast<int>(v)));

    const int numVideos = static_cast<int>(ex.vlist.size());
    for (size_t t = 0; t < ex.trainVidIds.size(); ++t) {
        for (const std::vector<int>* ids : {&ex.trainVidIds[t], &ex.testVidIds[t]})
            for (int id : *ids)
                if (id < 0 || id >= numVideos)
                    DT_RAISE(trialName + ": trial " + std::to_string(t + 1) + " names video " +
                             std::to_string(static_cast<long>(id) + 1) + ", but " + gtruthName + " lists " +
                             std::to_string(numVideos) + " videos (numbered from 1)");
    }
    for (size_t t = 0; t < ex.trainVidIds.size(); ++t)
        for (const std::string& tag : ex.taglist) {
            bool any = false;
            for (int id : ex.trainVidIds[t]) any = any || carriesTag(ex.annlist, id, tag);
            if (!any)
                DT_RAISE("tag \"" + tag + "\" has no training video in trial " + std::to_string(t + 1) + " (" +
                         trialName + ")");
        }
}

void checkVideoFolders(const Experiment& ex, const std::string& videosDir, const std::string& gtruthName, int winxy,
                       int winz, const std::function<bool(const std::string& video)>& annotated) {
    for (size_t v = 0; v < ex.vlist.size(); ++v) {
        if (annotated && annotated(ex.vlist[v])) continue;
        const std::string folder = videosDir + ex.vlist[v];
        if (demos::descriptorMissing(folder))
            DT_RAISE(where(gtruthName, firstVideoLine + static_cast<int>(v)) + ": video folder " + folder +
                     " is missing or has no descriptor");
        demos::checkVideoHoldsWindow(folder, winxy, winz);
    }
}

std::vector<std::string> readVideoList(const std::string& listPath) {
    std::vector<std::string> names;
    refuseUnlessRegularFile(listPath);
    Bufferer list(listPath, std::ios::in | std::ios::binary);
    list.read("list", names);
    list.close();
    for (size_t i = 0; i < names.size(); ++i)
        demos::checkPlainName(names[i], "video name", listPath + ", name " + std::to_string(i + 1));
    return names;
}

void checkVideoList(const Experiment& ex, const std::vector<std::string>& listed, const std::string& videosDir,
                    const std::string& listPath, int winxy, int winz, const std::string& baseDtmDir) {
    const std::set<std::string> inList(listed.begin(), listed.end());
    for (size_t t = 0; t < ex.trainVidIds.size(); ++t)
        for (int id : ex.trainVidIds[t])
            if (!inList.count(ex.vlist[id]) && !PlatInd::fexist(baseDtmDir + ex.vlist[id] + ".dtm"))
                DT_RAISE("video \"" + ex.vlist[id] + "\", a training video of trial " + std::to_string(t + 1) +
                         ", is not listed in " + listPath + ", so no base mixture would be learned for it");
    for (const std::string& name : inList) {
        // A stored base mixture is read instead of the video.
        if (PlatInd::fexist(baseDtmDir + name + ".dtm")) continue;
        const std::string folder = videosDir + name;
        if (demos::descriptorMissing(folder))
            DT_RAISE(listPath + ": video folder " + folder + " of the listed video \"" + name +
                     "\" is missing or has no descriptor");
        demos::checkVideoHoldsWindow(folder, winxy, winz);
    }
}

Experiment loadExperiment(const std::string& gtruthPath, const std::string& trialPath,
                          int numTags) {
    Experiment ex;
    readGtruthFile(gtruthPath, ex.vlist, ex.annlist, ex.taglist);
    readTrialInfo(trialPath, ex.trainVidIds, ex.testVidIds);
    checkExperiment(ex, numTags, gtruthPath, trialPath);
    return ex;
}
