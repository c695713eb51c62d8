#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/DytexKalmanFilter.h"
#include "dytex/DytexOptions.h"
#include "dytex/DytexSplitParams.h"
#include "dytex/EMOptions.h"
#include "dytex/FitTrace.h"
#include "dytex/HEMOptions.h"
#include "video/SequenceBlocks.h"


// A mixture of dynamic textures: weighted components, the labels of the last learning run
// and one cached Kalman filter per component.
//
// The filters refer to the components of this very object. A copy (construction or
// assignment) therefore starts without filters and must call setupKFB before it classifies;
// a move keeps them, since the moved component storage stays where it was.
class DytexMix {
public:
    DytexOptions opt;                    // options shared by all components
    std::vector<Dytex> dt;               // components
    std::vector<double> alpha;           // weight of each component
    std::vector<int> classes;            // 1-based labels of the sequences of the last learning run
    std::vector<DytexKalmanFilter> kfb;  // filter i refers to dt[i]; built by setupKFB
    std::string source;                  // the file the mixture was read from, for messages ("" if none)

    DytexMix();
    explicit DytexMix(DytexOptions op);
    ~DytexMix();
    DytexMix(const DytexMix& other);
    DytexMix& operator=(const DytexMix& other);
    DytexMix(DytexMix&& other) noexcept;
    DytexMix& operator=(DytexMix&& other) noexcept;

    // --- classification (DytexMix.cpp) ---

    // Rebuilds one filter per component for sequences of up to tau frames; a placeholder
    // component without a model (C empty) is refused.
    void setupKFB(int tau);
    // LLm = N x K: ln(alpha[k]) + log-likelihood of sequence i under component k. Both forms
    // need the filters of setupKFB for exactly these components.
    void getClasses(const std::vector<cv::Mat>& Y, cv::Mat& LLm);
    // Appends the 1-based most probable component of each sequence to classes. A sequence
    // that no component can explain (see firstUnexplained) has no label: it stops the caller.
    void getClasses(const std::vector<cv::Mat>& Y, std::vector<int>& classes);
    // The same for the N sequences of a training cube Ycube: a continuous tau x m x N CV_64F
    // volume whose element (t, p, i) is pixel p of frame t of sequence i, the pixels of a
    // frame taken column by column. N must be at least 1.
    void getClasses(const cv::Mat& Ycube, cv::Mat& LLm);
    void getClasses(const cv::Mat& Ycube, std::vector<int>& classes);
    // The first row of LL (N x K, as getClasses gives it) whose every entry is -inf: a sequence
    // outside the support of every component. -1 when each row has a larger entry.
    static int firstUnexplained(const cv::Mat& LL);
    // Column-wise log-sum-exp of an r x c CV_64F matrix: a 1 x c row.
    static cv::Mat logtrick(const cv::Mat& lA);
    // Frames x rows x columns volume to a (rows*cols) x frames matrix, pixels column by column.
    static cv::Mat convertmovie(const cv::Mat& Y, int& sx, int& sy, int& sc, int& cnorm);
    static bool IsGT2(int i);
    // A component learned by least squares from all sequences Y, or from all sequences of a
    // training cube.
    static Dytex initcluster_doretto(const std::vector<cv::Mat>& Y, const DytexOptions& param);
    static Dytex initcluster_doretto(const cv::Mat& Ycube, const DytexOptions& param);
    static Dytex initcluster_doretto(const SequenceBlocks& Y, const DytexOptions& param);

    // --- splitting (DytexMixSplit.cpp) ---

    // Splits one component as splitopt says; ctg = 0-based target, csp = 0-based source or -1.
    void dytex_mix_split(DytexSplitParams splitopt, int& ctg, int& csp);
    static void dytex_perturb(Dytex& dtp, double pert, DytexSplitParams::Split_mode mode,
                              DytexSplitParams::Split_vars vars);
    // Scales in place the column of C that contributes most variance to the first frame.
    static void ppertC(cv::Mat& C, cv::Mat S0, double pert);

    // --- EM learning (DytexMixEM.cpp and fit/EMFitter.cpp, DytexMixGrow.cpp, DytexMixInit.cpp) ---

    // One EM run on the current components (an empty mixture gets a least-squares first
    // component), from videos (frames x rows x columns, CV_64F, all of one length and frame
    // size) or from a training cube (see getClasses) of sequences of at least 2 frames.
    // When trace is given it receives the likelihoods, label changes and stop reason of the run.
    void runEM(const std::vector<cv::Mat>& Yin, const EMOptions& emopt, FitTrace* trace = nullptr);
    void runEM(const cv::Mat& Ycube, const EMOptions& emopt, FitTrace* trace = nullptr);
    // The same for sequences read a block at a time (patches cut from a video, for example),
    // with the same results as from a cube of the same sequences.
    void runEM(const SequenceBlocks& Y, const EMOptions& emopt, FitTrace* trace = nullptr);
    // EM along the growing schedule of emopt.splitOpt, then a final run with termvalBest;
    // ends with filters for sequences as long as the training sequences.
    void learnWithSplitting(const std::vector<cv::Mat>& Yin, EMOptions emopt);
    void learnWithSplitting(const cv::Mat& Ycube, EMOptions emopt);
    void learnWithSplitting(const SequenceBlocks& Y, EMOptions emopt);
    // The videos of runEM as one training cube, video i in slot i; errors name runEM.
    static cv::Mat packVideos(const std::vector<cv::Mat>& Yin);
    // Sequences inds of a tau x dy x N cube as new dy x tau matrices.
    static std::vector<cv::Mat> extractY(const cv::Mat& Yin, std::vector<int> inds);

    // --- growing schedules of learnWithSplitting and reduceWithSplitting (DytexMixGrow.cpp) ---

    // Fills an empty schedule with 1, 2, ..., K, checks it and prints the "Growing schedule: " and
    // "Ks: " lines; errors name func. Besides the two rules of a schedule (first entry 1, each entry
    // at most twice its predecessor by integer ratio), K must be at least 1, every entry positive
    // and some entry must reach K, so that the passes never run past the end of the schedule.
    static void checkSchedule(std::vector<int>& sched, int K, const char* func);
    // One growth pass: splits until the mixture has count components. Each split takes crit, mode,
    // pert and vars of splitOpt, appends its copy, and ignores the components of the earlier
    // splits of the pass.
    void growBySplitting(const DytexSplitParams& splitOpt, int count);

    // --- HEM reduction (DytexMixHEM.cpp and fit/HEMReducer.cpp, DytexMixInit.cpp) ---

    // A reduced mixture of hopt.K components grown along hopt.splitOpt.sched; this mixture is the base.
    // The base must hold at least as many components as the reduction ends with (the first schedule
    // entry that reaches K), all with the n, m and mean mode of component 0; otherwise error -1 is
    // raised before any HEM run.
    DytexMix reduceWithSplitting(HEMOptions hopt);
    // One HEM run fitting hembest to this (base) mixture; when trace is given it receives the
    // likelihoods, label changes and stop reason of the run.
    void runHEM(DytexMix& hembest, HEMOptions& hopt, std::vector<int>& classes, FitTrace* trace = nullptr);
    // One component summarising all components of this mixture.
    Dytex init_multiple_dt() const;

private:
    // learnWithSplitting after its schedule check. Each run starts with the "Converting
    // images..." line and then takes the training sequences from sequences(), so that videos
    // are converted (and refused) by the first run after that line.
    void learnScheduled(const std::function<const SequenceBlocks&()>& sequences, EMOptions emopt);
};
