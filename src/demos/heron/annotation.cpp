/*
 * Ranks a video's tags from a patches-by-tags log-likelihood matrix and writes its readable
 * annotation. rankTags turns each tag's column mean, divided by tau, into a softmax probability
 * and sorts the tags by it. Callers run someTagExplainsEveryPatch first and raise when it fails,
 * because rankTags cannot rank a matrix whose every column holds a -inf. annotationText maps the
 * ranked indices back to tag names.
 */
#include "annotation.h"

#include <limits>

#include "dytex/DytexMix.h"

TagRanking rankTags(const cv::Mat& LL, int tau) {
    CV_Assert(LL.type() == CV_64F && LL.rows > 0);
    // LLm(j) = (1/N) sum_p LL(p, j) / tau: the mean log-likelihood per frame of tag j.
    cv::Mat LLm;
    cv::reduce(LL, LLm, 0, cv::REDUCE_AVG);
    LLm /= static_cast<double>(tau);
    // smn = exp(LLm - log sum_i exp(LLm(i))), with the log-sum-exp taken stably.
    const double L = DytexMix::logtrick(LLm.t()).at<double>(0, 0);
    cv::Mat smn;
    cv::exp(LLm - L, smn);

    cv::Mat order, sorted;
    // Both sorts are descending over the same row, so smnval[i] is the probability of tag
    // smnlab[i]; for example, smn = (0.2, 0.5, 0.3) gives smnlab (1, 2, 0) and smnval (0.5, 0.3,
    // 0.2).
    cv::sortIdx(smn, order, cv::SORT_EVERY_ROW | cv::SORT_DESCENDING);
    cv::sort(smn, sorted, cv::SORT_EVERY_ROW | cv::SORT_DESCENDING);
    TagRanking r;
    r.smnlab.assign(order.begin<int>(), order.end<int>());
    r.smnval.assign(sorted.begin<double>(), sorted.end<double>());
    return r;
}

bool someTagExplainsEveryPatch(const cv::Mat& LL) {
    CV_Assert(LL.type() == CV_64F);
    const double minusInfinity = -std::numeric_limits<double>::infinity();
    for (int j = 0; j < LL.cols; ++j) {
        bool explained = true;
        for (int p = 0; p < LL.rows && explained; ++p) explained = LL.at<double>(p, j) != minusInfinity;
        if (explained) return true;
    }
    return false;
}

namespace {

std::string braced(const std::vector<std::string>& names) {
    std::string text = "{";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text + "}";
}

}  // namespace

std::string annotationText(const std::string& name, const std::vector<std::string>& gtruth,
                           const std::vector<std::string>& taglist, const std::vector<int>& smnlab,
                           bool isTrain) {
    std::vector<std::string> ranked;
    // Each entry of smnlab indexes taglist, so the names come out in rank order.
    for (int k : smnlab) ranked.push_back(taglist[k]);
    return name + "\n" + "Gtruth: " + braced(gtruth) + "\n" + "DTM-HEM: " + braced(ranked) + "\n" +
           (isTrain ? "Train Video" : "Test Video") + "\n";
}
