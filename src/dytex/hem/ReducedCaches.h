#pragma once
// What the block kernel of the HEM statistics reads of one statistics object (Estats): the
// two lists of components, the sequence length, and the filter and smoother caches of the
// reduced components. A view of const references, made by Estats::caches() for one pass; it
// must not outlive the statistics object. The fields keep the names they have in Estats.
#include <opencv2/core.hpp>

#include <vector>

#include "dytex/Dytex.h"

namespace dytex_detail {

struct ReducedCaches {
    const std::vector<Dytex>& dti;  // the base components (Kb)
    const std::vector<Dytex>& dtj;  // the reduced components (Kr)
    int tau;                        // frames of the virtual sequences
    bool useYmean;                  // whether the component means enter
    const std::vector<char>& dtjblank;  // blank reduced components, skipped everywhere

    // One cube {tau, ., .} per reduced component, frame t = step t.
    const std::vector<cv::Mat>& dtjsa_Q_Pt;  // P_t, the predicted covariance
    const std::vector<cv::Mat>& dtjsa_Q_Nt;  // N_t N_t' = (R2 P_t R2' + r I) / r
    const std::vector<cv::Mat>& dtjsa_LF;    // E_t (I - K_t C) (L_t F_t)
    const std::vector<cv::Mat>& dtjsa_LtGt;  // E_t K_t (L_t G_t)
    const std::vector<cv::Mat>& dtjsa_Kt;    // K_t, the Kalman gain
    // The smoother's backward side (see Estats.h): the two-filter form's matrices where
    // twoFilter[j], else the gains J_t (rtsGains).
    const std::vector<char>& twoFilter;
    const std::vector<cv::Mat>& dtjsa_Et;
    const std::vector<cv::Mat>& dtjsa_Kst;
    const std::vector<cv::Mat>& dtjsa_Fnt;
    const std::vector<cv::Mat>& dtjsa_Knt;
    const std::vector<cv::Mat>& dtjsa_Mzt;
    const std::vector<cv::Mat>& dtjsa_Mut;
    const std::vector<cv::Mat>& dtjsa_MuMut;
    const std::vector<cv::Mat>& dtjsa_QcW;
    const std::vector<cv::Mat>& rtsGains;
    const std::vector<cv::Mat>& observationBases;  // {1, m, k}: the filter's Qc, where whitened

    // Per reduced component j (frame or column j).
    const cv::Mat& dtjsa_Szero;         // 1 x Kr: 1.0 where S0 is all zero
    const cv::Mat& dtjsa_Psij_init;     // sum of smoothed lag-one covariances
    const cv::Mat& dtjsa_etaj_init;     // smoothed covariance of frame 0
    const cv::Mat& dtjsa_varphij_init;  // sum of smoothed covariances, frames 1..tau-1
    const cv::Mat& dtjsa_Phij_init;     // the same over frames 0..tau-1
    const cv::Mat& dtjsa_phij_init;     // the same over frames 0..tau-2
    const cv::Mat& dtjsa_Q_logdet;      // tau x Kr: ln det of the innovation covariance
};

}  // namespace dytex_detail
