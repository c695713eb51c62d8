#pragma once
#include <functional>
#include <string>
#include <vector>

// Readers of the ground-truth file (tag vocabulary and the tags of every video) and of the
// trial file (training and test videos of each split). Both raise an error naming the file
// and line for input they cannot read, and a file that is not a regular file before opening
// it; a carriage return that ends a line is ignored.

// Removes leading and trailing spaces (code 32 only) from `str` in place; returns a copy.
std::string trim(std::string& str);

// Appends the video names, their tag lists (trimmed tag names, file order) and the tag
// vocabulary of the ground-truth file at `fpath`. A video name listed twice and a video
// tag outside the vocabulary are refused.
void readGtruthFile(std::string fpath, std::vector<std::string>& vlist,
                    std::vector<std::vector<std::string>>& annlist,
                    std::vector<std::string>& taglist);

// Appends, for each trial, the 0-based ids of its training and of its test videos. Every
// trial's block must be present, every id a whole number, every test list non-empty, and
// no video may be listed twice in a trial (in one list or in both).
void readTrialInfo(std::string fpath, std::vector<std::vector<int>>& trainVidIds,
                   std::vector<std::vector<int>>& testVidIds);

// The ids of `trainVidIds`, in order, whose tag list holds `tag` (each id once).
std::vector<int> getTagVids(std::vector<int>& trainVidIds, std::string tag,
                            std::vector<std::vector<std::string>>& annlist);

// Whether video `v`'s ground truth names `tag` (however often).
bool carriesTag(const std::vector<std::vector<std::string>>& annlist, int v, const std::string& tag);

// Everything the stages know of the data set, read from both files and checked.
struct Experiment {
    std::vector<std::string> vlist;
    std::vector<std::vector<std::string>> annlist;
    std::vector<std::string> taglist;
    std::vector<std::vector<int>> trainVidIds;
    std::vector<std::vector<int>> testVidIds;
};

// Stops with a message naming what is wrong unless the vocabulary holds exactly `numTags`
// distinct, non-empty names, every tag and video name is a plain name (no "/", not "." or
// ".."), every trial's ids name listed videos, and every tag has a training video in every
// trial. `gtruthName` and
// `trialName` are the files the lists came from, used in the messages.
void checkExperiment(const Experiment& ex, int numTags, const std::string& gtruthName,
                     const std::string& trialName);

// Stops with a message naming the ground-truth line of the first video whose folder
// under `videosDir` is missing or holds no descriptor, or naming the first video that cannot
// hold a patch window of winxy x winxy pixels and winz frames, has colour channels, or whose
// data file is not a regular file holding what the descriptor announces, so
// that such a video is found before anything is learned rather than when the annotation
// stage reaches it. A video whose annotations are all stored (`annotated` says so; none when
// it is empty) is not read again, and is not checked: its data may have been moved away.
void checkVideoFolders(const Experiment& ex, const std::string& videosDir, const std::string& gtruthName, int winxy,
                       int winz, const std::function<bool(const std::string& video)>& annotated = {});

// The video names of the list container at `listPath` (record "list"): the videos whose base
// mixtures are learned. A name that is not a plain name is refused.
std::vector<std::string> readVideoList(const std::string& listPath);

// Stops with a message unless every training video of every trial is in `listed` or has
// its base mixture N + ".dtm" in `baseDtmDir` already (the tag models pool the base mixtures
// of their training videos), and every listed video whose base mixture is not stored yet
// holds, in its folder under `videosDir`, a video that can hold a patch window, as
// checkVideoFolders checks.
void checkVideoList(const Experiment& ex, const std::vector<std::string>& listed, const std::string& videosDir,
                    const std::string& listPath, int winxy, int winz, const std::string& baseDtmDir);

// Reads the ground-truth and trial files at the given paths and checks them as above.
Experiment loadExperiment(const std::string& gtruthPath, const std::string& trialPath,
                          int numTags);
