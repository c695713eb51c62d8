#pragma once
// Where the filter and smoother caches of the reduced components are written: the storage of
// one statistics object (Estats), seen by the code that fills it, whether one component at a
// time (cacheReducedComponent) or a block in lanes (ReducedCacheLanes). A view of references,
// made by Estats::cacheCubes(); it must not outlive the statistics object. The fields keep the
// names they have in Estats, which says what each holds.
#include <opencv2/core.hpp>

#include <vector>

#include "dytex/Dytex.h"

namespace dytex_detail {

struct ReducedCacheCubes {
    const std::vector<Dytex>& dtj;  // the reduced components
    int tau;                        // frames of the virtual sequences

    // One cube {tau, ., .} per reduced component, frame t = step t.
    std::vector<cv::Mat>& dtjsa_Q_Pt;
    std::vector<cv::Mat>& dtjsa_Q_Nt;
    std::vector<cv::Mat>& dtjsa_LF;
    std::vector<cv::Mat>& dtjsa_LtGt;
    std::vector<cv::Mat>& dtjsa_Kt;
    // The smoother's backward side: the two-filter form's cubes where twoFilter[j], else the
    // gains J_t (rtsGains).
    std::vector<char>& twoFilter;  // 0 or 1, a byte each: blocks of components write their own
    std::vector<cv::Mat>& dtjsa_Et;
    std::vector<cv::Mat>& dtjsa_Kst;
    std::vector<cv::Mat>& dtjsa_Fnt;
    std::vector<cv::Mat>& dtjsa_Knt;
    std::vector<cv::Mat>& dtjsa_Mzt;
    std::vector<cv::Mat>& dtjsa_Mut;
    std::vector<cv::Mat>& dtjsa_MuMut;
    std::vector<cv::Mat>& dtjsa_QcW;
    std::vector<cv::Mat>& rtsGains;

    // Per reduced component j (frame or column j).
    cv::Mat& dtjsa_Psij_init;
    cv::Mat& dtjsa_etaj_init;
    cv::Mat& dtjsa_varphij_init;
    cv::Mat& dtjsa_Phij_init;
    cv::Mat& dtjsa_phij_init;
    cv::Mat& dtjsa_Q_logdet;  // tau x Kr
};

}  // namespace dytex_detail
