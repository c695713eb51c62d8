#pragma once
#include <opencv2/core.hpp>

#include <string>
#include <vector>

// The tags of a video ordered from the most to the least probable.
struct TagRanking {
    std::vector<int> smnlab;     // tag indices
    std::vector<double> smnval;  // their probabilities, non-increasing, summing to 1
};

// From LL (patches x tags: log-likelihood of each patch under each tag's mixture) the
// semantic multinomial: each tag's mean log-likelihood per frame (over the patches, divided
// by the `tau` frames of a patch), normalised to probabilities by a softmax.
TagRanking rankTags(const cv::Mat& LL, int tau);

// Whether the tags of LL can be ranked: some tag's mixture gives every patch a log-likelihood
// above -inf. When each gives -inf to some patch, every mean is -inf and the softmax 0/0.
bool someTagExplainsEveryPatch(const cv::Mat& LL);

// The readable annotation of a video: its name, its ground-truth tags, the ranked tag
// names, and whether it is a training or a test video of the trial.
std::string annotationText(const std::string& name, const std::vector<std::string>& gtruth,
                           const std::vector<std::string>& taglist, const std::vector<int>& smnlab,
                           bool isTrain);
